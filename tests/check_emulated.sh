#!/usr/bin/env bash
# Runs the built tests and the small drivers on an emulated x86-64 without
# BMI1 (qemu-user's Nehalem model), where TZCNT runs as BSF, as it does on
# such processors, and checks that the drivers print byte for byte what they
# print natively, with exit status 1. The tests that start other programs are
# left to the native run: the emulator does not follow a program it starts.
#
#   tests/check_emulated.sh BUILD-DIR      (normally build/test)
set -euo pipefail
build=$1
cpu=Nehalem
emulator=(qemu-x86_64 -cpu "$cpu")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# First, that the model really runs TZCNT as BSF: on a zero source BSF leaves
# the destination as it was, where TZCNT writes 32.
cat >"$work/probe.cpp" <<'PROBE'
#include <cstdio>
int main() {
  unsigned count = 7;
  unsigned const zero = 0;
  asm volatile("tzcnt %1, %0" : "+r"(count) : "r"(zero) : "cc");
  std::printf("%u\n", count);
}
PROBE
"${CXX:-g++}" -O1 -o "$work/probe" "$work/probe.cpp"
if [[ $("$work/probe") != 32 ]]; then
  echo "this processor does not run TZCNT natively, so the comparison would show nothing"
  exit 1
fi
emulated=$("${emulator[@]}" "$work/probe")
if [[ $emulated != 7 ]]; then
  echo "qemu's $cpu model ran TZCNT of 0 as $emulated, not as BSF: it has BMI1"
  exit 1
fi
echo "qemu's $cpu model runs TZCNT as BSF (TZCNT of 0 left the destination at 7)"

timeout 900 "${emulator[@]}" "$build/tests/totient-tests" --gtest_brief=1 \
  --gtest_filter='-Driver.*:ShippedDriver.*'
echo "the test cases of totient-tests pass on the emulated $cpu"

for driver in totient-ratio-100 totient-ratio-1000; do
  status=0
  "$build/tests/$driver" >"$work/native" || status=$?
  if ((status != 1)); then
    echo "$driver exited with status $status natively, not 1"
    exit 1
  fi
  status=0
  timeout 900 "${emulator[@]}" "$build/tests/$driver" >"$work/emulated" || status=$?
  if ((status != 1)); then
    echo "$driver exited with status $status on the emulated $cpu, not 1"
    exit 1
  fi
  if ! cmp -s "$work/native" "$work/emulated"; then
    echo "$driver prints otherwise on the emulated $cpu:"
    diff "$work/native" "$work/emulated" || true
    exit 1
  fi
  echo "$driver: the same $(wc -l <"$work/native") lines as natively, exit status 1"
done
