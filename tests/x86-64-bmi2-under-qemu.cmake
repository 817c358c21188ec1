# The test build with BMI2 (preset test-bmi2) on an x86-64 without it: built
# as for another processor, whose programs and tests run under qemu-user's
# Haswell model, which has BMI2. tests/check_bmi2.sh picks this where
# /proc/cpuinfo shows no bmi2.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# A full path: the tests start the emulator themselves, with posix_spawn,
# which does not search PATH.
find_program(TOTIENT_QEMU_X86_64 qemu-x86_64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TOTIENT_QEMU_X86_64} -cpu Haswell)
