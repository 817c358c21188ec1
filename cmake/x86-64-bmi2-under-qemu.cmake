# The test build with BMI2 (preset test-bmi2) on an x86-64 without it: built
# as for another processor, whose programs and tests run under qemu-user's
# baseline x86-64 model with BMI1 and BMI2 added (its own models of
# processors with BMI2, such as Haswell, warn on stderr of features qemu
# lacks, which the tests would read as the program's). tests/check_bmi2.sh
# picks this where /proc/cpuinfo shows no bmi2.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# A full path: the tests start the emulator themselves, with posix_spawn,
# which does not search PATH.
find_program(TOTIENT_QEMU_X86_64 qemu-x86_64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TOTIENT_QEMU_X86_64} -cpu qemu64,+bmi1,+bmi2)
