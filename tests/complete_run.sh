#!/usr/bin/env bash
# A complete run of the program, hours on one core: its standard output must
# be byte for byte what EXPECTED-GENERATOR derives from a sieve, its standard
# error empty and its exit status 1. Reports the wall time.
#
#   complete_run.sh PROGRAM EXPECTED-GENERATOR
set -uo pipefail
program=$1
generator=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$generator" >"$work/expected"
echo "running $program to the end; started $(date -u '+%F %T') UTC"
started=$(date +%s.%N)
"$program" >"$work/out" 2>"$work/err"
status=$?
ended=$(date +%s.%N)
echo "wall time $(awk -v s="$started" -v e="$ended" 'BEGIN { t = e - s; printf "%.0f s (%d h %02d min)", t, t / 3600, t % 3600 / 60 }')"

failed=0
if [[ $status -ne 1 ]]; then
  echo "exit status $status, expected 1"
  failed=1
fi
if [[ -s $work/err ]]; then
  echo "standard error was not empty:"
  head -c 2000 "$work/err"
  failed=1
fi
if ! cmp -s "$work/expected" "$work/out"; then
  echo "standard output differs from the expected output:"
  diff "$work/expected" "$work/out" | head -20
  failed=1
fi
if [[ $failed -eq 0 ]]; then
  echo "standard output matches the expected $(wc -l <"$work/expected") lines; stderr empty; exit status 1"
fi
exit "$failed"
