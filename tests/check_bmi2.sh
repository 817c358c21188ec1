#!/usr/bin/env bash
# Builds and runs the tests with BMI2 (-mbmi2, which release-native turns on
# wherever the processor has it): with BMI2 each row's first step zeroes its
# count register, code that no other test build has. The tests run natively
# where /proc/cpuinfo shows bmi2, otherwise under qemu-x86_64's baseline
# model with BMI1 and BMI2 added (see cmake/x86-64-bmi2-under-qemu.cmake);
# --emulated takes that way on any processor. Either way it first checks that
# the processor it runs on executes BMI2, silently, and that the build has
# BMI2 code.
#
#   tests/check_bmi2.sh [--emulated]
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  echo "usage: tests/check_bmi2.sh [--emulated]" >&2
  exit 2
}
emulated=no
if (($# > 1)); then
  usage
elif (($# == 1)); then
  [[ $1 == --emulated ]] || usage
  emulated=yes
elif ! grep -qw bmi2 /proc/cpuinfo; then
  emulated=yes
fi
if [[ $emulated == yes ]]; then
  preset=test-bmi2-emulated
  runner=(qemu-x86_64 -cpu "qemu64,+bmi1,+bmi2") # as in cmake/x86-64-bmi2-under-qemu.cmake
else
  preset=test-bmi2
  runner=()
fi
if ((${#runner[@]} > 0)) && ! command -v "${runner[0]}" >/dev/null; then
  echo "${runner[0]} is not installed (Debian: qemu-user)"
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# SHRX, a BMI2 instruction: 40 >> 3 is 5. A processor without BMI2 stops it
# with SIGILL; anything more on stdout or stderr would also reach the tests.
cat >"$work/probe.cpp" <<'PROBE'
#include <cstdio>
int main() {
  unsigned value = 40;
  unsigned const count = 3;
  asm volatile("shrx %1, %0, %0" : "+r"(value) : "r"(count));
  std::printf("%u\n", value);
}
PROBE
"${CXX:-g++}" -O1 -o "$work/probe" "$work/probe.cpp"
shifted=$("${runner[@]}" "$work/probe" 2>&1) || true
if [[ $shifted != 5 ]]; then
  echo "${runner[*]:-this processor} does not run BMI2's SHRX alone: 40 >> 3 showed '$shifted', not 5"
  exit 1
fi
echo "${runner[*]:-this processor} runs BMI2's SHRX; building and testing preset $preset"

cmake --preset "$preset"
cmake --build --preset "$preset"
# The build really has BMI2 code: the shipped program's odd-part shifts are
# SHRX, where a build without BMI2 shifts by CL.
if ! /usr/bin/python3 tools/machine_code.py has "build/$preset/totient-ratio" shrx; then
  echo "build/$preset/totient-ratio has no SHRX: it was built without BMI2"
  exit 1
fi
ctest --preset "$preset"
