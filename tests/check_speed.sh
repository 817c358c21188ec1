#!/usr/bin/env bash
# The timing gate: the shipped program's partner loop, timed in one process
# against the previous kernel (bench/previous_coprime.hpp) over every width
# class of a complete run weighted by its tests, must take no more than
# 1 / MARGIN of its time (totient-speed-gate, bench/speed_gate.cpp, says
# how). The margin is one for every processor, read from
# tests/speed-gate-margin.txt, which also holds the measurements on a loaded
# host that chose it.
#
#   cmake --workflow --preset release
#   tests/check_speed.sh [build-dir]   (default build/release; about ten seconds)
#   tests/check_speed.sh --extract [build-dir]   only copies the code out, into
#     BUILD/gate-code, and checks it (the speed guards' test before the gate)
#
# The loop timed is the shipped one, byte for byte: the machine code of
# count_coprime_partners in the build's totient-ratio, copied out here, and
# against it that of the previous kernel's count in totient-speed-gate, built
# in the same tree with the same flags, so that whatever the release build is
# given reaches both. The script first checks that each function can run
# wherever it is copied: no call, no address relative to its own, every jump
# within it.
#
# It catches what the counts cannot see, such as a slower condition code in
# the step or a branch on the answer in the partner loop, and losses of
# several per cent spread over the run; a smaller loss confined to one width
# class is below what any timing on a busy host can tell, and the instruction
# budget (tests/speed/budget.py), which counts each class, is the guard
# for it.
set -euo pipefail
shopt -s inherit_errexit
extract_only=false
if [[ ${1:-} == --extract ]]; then
  extract_only=true
  shift
fi
if (($# > 1)) || [[ ${1:-} == -* ]]; then
  echo "usage: $0 [--extract] [build-dir]   (default build/release)" >&2
  exit 2
fi
build=${1:-build/release}
here=$(dirname "$0")
program=$build/totient-ratio
gate=$build/totient-speed-gate
for file in "$program" "$gate"; do
  if [[ ! -x $file ]]; then
    echo "$file not found; build it with: cmake --workflow --preset release"
    exit 1
  fi
done
facts=$here/../tools/build_facts.py
margin_file=$here/speed-gate-margin.txt
margin=$(/usr/bin/python3 "$facts" margin)

# The machine code of each function, copied out by the one reader of the
# build's code, which first checks that it runs wherever it is copied.
copy_function() {
  /usr/bin/python3 "$here/speed/extract_function.py" "$@"
}
if $extract_only; then
  code=$build/gate-code
  rm -rf "$code"
  mkdir -p "$code"
else
  code=$(mktemp -d)
  trap 'rm -rf "$code"' EXIT
fi
copy_function "$program" "$(/usr/bin/python3 "$facts" partner-loop)" "$code/program"
previous='unsigned int count_partners_with<&(previous_is_coprime(unsigned int, unsigned int))>(unsigned int)'
copy_function "$gate" "$previous" "$code/previous"
if $extract_only; then
  echo "copied the program's partner loop and the previous kernel's count out into $code"
  exit 0
fi
"$here/../bench/lab" where "$build"
echo "margin: $margin ($margin_file)"
# A kernel that never finishes would hang the gate: the tests catch that
# fault, and this limit ends the gate if it runs first.
timeout 120 "$gate" "$code/program" "$code/previous" "$margin"
