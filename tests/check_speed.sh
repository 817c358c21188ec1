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
# budget (check_instruction_budget.sh), which counts each class, is the guard
# for it.
set -euo pipefail
shopt -s inherit_errexit
if (($# > 1)) || [[ ${1:-} == -* ]]; then
  sed -n '2,/^set -e/p' "$0" | sed '$d'
  exit 2
fi
build=${1:-build/release}
here=$(dirname "$0")
# shellcheck source=tests/kernel_code.sh
source "$here/kernel_code.sh"
program=$build/totient-ratio
gate=$build/totient-speed-gate
for file in "$program" "$gate"; do
  if [[ ! -x $file ]]; then
    echo "$file not found; build it with: cmake --workflow --preset release"
    exit 1
  fi
done
# What a copy may hold is judged on x86-64 code (jumps relative to
# themselves, %rip).
header=$(objdump -f "$program")
if [[ $header != *"architecture: i386:x86-64,"* ]]; then
  echo "$program is not x86-64 code: the gate copies x86-64 code only"
  exit 1
fi
margin_file=$here/speed-gate-margin.txt
margin=$(sed -n 's/^margin: *//p' "$margin_file")
if [[ ! $margin =~ ^[0-9]+(\.[0-9]+)?$ ]]; then
  echo "$margin_file has no line 'margin: NUMBER'"
  exit 1
fi

# An awk function: the number a hex text without 0x stands for.
hex='function hex(text,   value, i) {
  value = 0
  for (i = 1; i <= length(text); ++i) value = 16 * value + index("0123456789abcdef", substr(text, i, 1)) - 1
  return value
}'

# The machine code of the function NAME (as objdump -C names it) of PROGRAM
# into the file OUT, after checking that it runs anywhere.
#   copy_function PROGRAM NAME OUT
copy_function() {
  local listing symbols address size outside sections offset
  listing=$(function_listing "$1" "$2")
  if [[ -z $listing ]]; then
    echo "$1 has no function $2: the compiler expanded it where it is called, or it is gone."
    return 1
  fi
  symbols=$(nm -S -C --defined-only "$1")
  read -r address size < <(awk -v name="$2" '{ symbol = $0; sub(/^[^ ]+ [^ ]+ [^ ]+ /, "", symbol) }
    symbol == name { print $1, $2; exit }' <<<"$symbols") || true
  if [[ -z ${size:-} ]]; then
    echo "cannot find the size of $2 in the symbols of $1"
    return 1
  fi
  # A call, an operand relative to the instruction's own address, or a jump
  # out of the function would reach the wrong place from a copy.
  outside=$(awk -F'\t' -v size=$((16#$size)) "$hex"'
    $2 ~ /(^| )call/ || $3 ~ /%rip/ { print; next }
    $4 != "" && !($5 ~ / \+0x[0-9a-f]+$/ && hex(substr($5, index($5, " +0x") + 4)) < size)' <<<"$listing")
  if [[ -n $outside ]]; then
    echo "$2 of $1 needs more than its own code, so no copy of it runs as it does:"
    awk -F'\t' 'NR <= 5 { print $1 "\t" $5 }' <<<"$outside"
    return 1
  fi
  # Its place in the file: in the section that holds its address.
  sections=$(objdump -h "$1")
  offset=$(awk -v at=$((16#$address)) "$hex"'
    $1 ~ /^[0-9]+$/ && NF >= 7 && hex($4) <= at && at < hex($4) + hex($3) { print at - hex($4) + hex($6); exit }' \
    <<<"$sections")
  if [[ -z $offset ]]; then
    echo "cannot find $2 of $1 in the sections of the file"
    return 1
  fi
  dd if="$1" of="$3" bs=1 skip="$offset" count=$((16#$size)) status=none
}
code=$(mktemp -d)
trap 'rm -rf "$code"' EXIT
copy_function "$program" 'count_coprime_partners(unsigned int)' "$code/program"
previous='unsigned int count_partners_with<&(previous_is_coprime(unsigned int, unsigned int))>(unsigned int)'
copy_function "$gate" "$previous" "$code/previous"
"$here/../bench/lab" where "$build"
echo "margin: $margin ($margin_file)"
# A kernel that never finishes would hang the gate: the tests catch that
# fault, and this limit ends the gate if it runs first.
timeout 120 "$gate" "$code/program" "$code/previous" "$margin"
