#!/usr/bin/env bash
# The coprimality test must be expanded in main's partner loop of an optimised
# build: main calls none of the arithmetic or counting functions, and the
# loop's TZCNT stands in main itself.
#
#   check_inlined.sh PROGRAM [WHY-NOT-OPTIMISED]
#
# With a reason why the build does not optimise, there is nothing to check:
# the script says so and exits 77, which CTest reports as skipped.
set -euo pipefail
program=$1
not_optimised=${2:-}
if [[ -n $not_optimised ]]; then
  echo "skipped: $not_optimised, so nothing is expanded in line"
  exit 77
fi
body=$(objdump -d --no-show-raw-insn -C "$program" | awk '/<main>:$/,/^$/')
if [[ -z $body ]]; then
  echo "no main found in $program"
  exit 1
fi
if grep -E 'call.*<[^>]*(gcd|is_coprime|trailing_zeros|stein_|count_coprime_partners)' <<<"$body"; then
  echo "main calls the arithmetic instead of expanding it"
  exit 1
fi
if ! grep -q tzcnt <<<"$body"; then
  echo "main has no TZCNT: the coprimality loop is not in it"
  exit 1
fi
echo "main expands the coprimality loop in line"
