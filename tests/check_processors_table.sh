#!/usr/bin/env bash
# Checks that the table of processors in DIR/README.md, the lines between
# its two marker lines, is what bench/processors-table.sh DIR prints from
# the reports beside it: a report written again, or one added, without the
# table printed again fails here, and the difference is shown.
#
#   tests/check_processors_table.sh [DIR]   (default doc/processors)
set -euo pipefail
if (($# > 1)) || { (($# == 1)) && [[ ! -d $1 ]]; }; then
  sed -n '2,/^set -e/p' "$0" | sed '$d'
  exit 2
fi
cd "$(dirname "$0")/.."
dir=${1:-doc/processors}
readme=$dir/README.md
begin='<!-- The table below is what bench/processors-table.sh doc/processors prints; tests/check_processors_table.sh checks it. -->'
end='<!-- The end of the table. -->'
if ! grep -qxF "$begin" "$readme" || ! grep -qxF "$end" "$readme"; then
  echo "$readme: no marker lines around the table:"
  printf '  %s\n' "$begin" "$end"
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk -v begin="$begin" -v end="$end" '$0 == end { inside = 0 } inside { print } $0 == begin { inside = 1 }' \
  "$readme" >"$work/committed"
bench/processors-table.sh "$dir" >"$work/printed"
if ! diff -u --label "$readme (committed)" --label "bench/processors-table.sh $dir (printed)" \
  "$work/committed" "$work/printed"; then
  echo "the table in $readme is not what bench/processors-table.sh $dir prints: print it again into $readme"
  exit 1
fi
echo "the table in $readme is what bench/processors-table.sh $dir prints: $(grep -c '^| \[' "$work/printed") processors"
