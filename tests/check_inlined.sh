#!/usr/bin/env bash
# The coprimality test must be expanded in the partner loop of an optimised
# build. That loop is in main, or in count_coprime_partners where a compiler
# keeps that out of line (it is then called once per number, not per
# partner). Neither may call the arithmetic, and the loop's trailing-zero
# count must stand in one of them: the assembly step's TZCNT, or in a build of
# the portable step whatever the compiler makes of std::countr_zero.
#
#   check_inlined.sh PROGRAM COUNT-INSTRUCTIONS [WHY-NOT-OPTIMISED]
#
# COUNT-INSTRUCTIONS is an extended regular expression, such as tzcnt or
# 'tzcnt|bsf'.
# With a reason why the build does not optimise, there is nothing to check:
# the script says so and exits 77, which CTest reports as skipped.
# OBJDUMP names the target's disassembler (default objdump); a call is x86's
# call or aarch64's bl.
set -euo pipefail
program=$1
count_instructions=$2
not_optimised=${3:-}
if [[ -n $not_optimised ]]; then
  echo "skipped: $not_optimised, so nothing is expanded in line"
  exit 77
fi
disassembly=$("${OBJDUMP:-objdump}" -d --no-show-raw-insn -C "$program")
main=$(awk '/<main>:$/,/^$/' <<<"$disassembly")
counting=$(awk '/<count_coprime_partners\(unsigned int\)>:$/,/^$/' <<<"$disassembly")
if [[ -z $main ]]; then
  echo "no main found in $program"
  exit 1
fi
if grep -E '\s(call|bl)\s.*<[^>]*(gcd|is_coprime|trailing_zeros|stein_)' <<<"$main$counting"; then
  echo "the partner loop calls the arithmetic instead of expanding it"
  exit 1
fi
if ! grep -qE "\\s($count_instructions)\\s" <<<"$main$counting"; then
  echo "no $count_instructions in main or count_coprime_partners: the coprimality loop is not there"
  exit 1
fi
if [[ -n $counting ]]; then
  echo "count_coprime_partners, called once per number, expands the coprimality loop in line"
else
  echo "main expands the coprimality loop in line"
fi
