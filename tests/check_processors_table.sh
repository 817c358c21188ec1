#!/usr/bin/env bash
# Checks the processor reports in DIR and their table:
# - the table in DIR/README.md, between its two marker lines, is what
#   bench/processors-table.sh --write DIR prints there from the reports: a
#   report written again, or one added, without the table printed again
#   fails here, and the difference is shown;
# - the part of each report written by hand (after the line that ends its
#   generated part) names the summary's figures instead of restating them:
#   a number there that is one of the summary's medians or range ends, as
#   rounded where it is written, fails, with its line. It reads the numbers
#   of the prose written with a unit of the summary's figures after them
#   (" s", " ns", " cycles", or after the range they begin, as in "32.31 to
#   33.85 s"), and compares each with the figures in that unit: those of
#   three significant digits or more, or two for seconds. Tables (the runs
#   measured by hand), code, dates, clock times and numbers without a unit
#   are not read, so that another run's figure written there cannot meet a
#   summary's figure by chance. A figure written twice goes stale once the
#   report is written again and its hand part is kept.
#
#   tests/check_processors_table.sh [DIR]   (default doc/processors)
set -euo pipefail
if (($# > 1)) || { (($# == 1)) && [[ ! -d $1 ]]; }; then
  sed -n '2,/^set -e/p' "$0" | sed '$d'
  exit 2
fi
dir=$(realpath "${1:-doc/processors}")
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

cp -r "$dir" "$work/printed"
if ! bench/processors-table.sh --write "$work/printed" 2>"$work/write.log"; then
  cat "$work/write.log"
  exit 1
fi
if ! diff -u --label "$dir/README.md (committed)" --label "bench/processors-table.sh --write (printed)" \
  "$dir/README.md" "$work/printed/README.md"; then
  echo "the table in $dir/README.md is not what bench/processors-table.sh prints: print it again with bench/processors-table.sh --write $dir"
  failed=1
else
  table=$(bench/processors-table.sh "$dir")
  echo "the table in $dir/README.md is what bench/processors-table.sh prints: $(grep -c '^| \[' <<<"$table") processors"
fi

marker='<!-- The generated part ends here. What follows is written by hand, and bench/report-processor.sh keeps it when it writes this report again. -->'
for report in "$dir"/*.md; do
  [[ $(basename "$report") == README.md ]] && continue
  if ! grep -qxF "$marker" "$report"; then
    echo "$report: no line that ends the generated part:"
    echo "  $marker"
    failed=1
    continue
  fi
  if ! awk -v marker="$marker" -v file="$report" '
    function cell(line, k,    cells) { split(line, cells, / *\| */); return cells[k + 1] }
    function decimals(text) { return index(text, ".") ? length(text) - index(text, ".") : 0 }
    function digits(text,    t) { t = text; gsub(/[^0-9]/, "", t); sub(/^0+/, "", t); return length(t) }
    function keep(name, text) {
      if (text !~ /^-?[0-9]+(\.[0-9]+)?$/) { return }
      values[++count] = text + 0; names[count] = name
      units[count] = name ~ /\(s\)$/ ? "s" : name ~ /\(ns / ? "ns" : name ~ /\(cycles/ ? "cycles" : ""
    }
    /^## / { section = substr($0, 4) }
    !hand && section == "Summary" && /^\| / && cell($0, 1) != "figure" && cell($0, 1) !~ /^-/ {
      keep(cell($0, 1), cell($0, 2))
      split(cell($0, 3), range, " to ")
      keep(cell($0, 1), range[1]); keep(cell($0, 1), range[2])
    }
    $0 == marker { hand = 1; next }
    !hand { next }
    /^```/ { code = !code; next }
    code || /^\|/ { next }
    {
      line = $0
      gsub(/`[^`]*`/, " ", line)
      # Dates, clock times and commits are not figures.
      gsub(/[0-9]{4}-[0-9]{2}-[0-9]{2}/, " ", line)
      gsub(/[0-9]+:[0-9]{2}(:[0-9]{2})?/, " ", line)
      words = split(line, word, " "); line = ""
      for (w = 1; w <= words; ++w) {
        bare = word[w]; gsub(/^[(]+|[),.;:'"'"'s]+$/, "", bare)
        if (bare ~ /^[0-9a-f]+$/ && length(bare) >= 7 && bare ~ /[a-f]/ && bare ~ /[0-9]/) { word[w] = "" }
        line = line " " word[w]
      }
      rest = line
      while (match(rest, /[0-9][0-9,]*(\.[0-9]+)?/)) {
        text = substr(rest, RSTART, RLENGTH)
        rest = substr(rest, RSTART + RLENGTH)
        gsub(/,/, "", text); sub(/\.$/, "", text)
        # The unit after the number, or after the range it begins.
        after = rest
        sub(/^( to |–)[0-9][0-9,]*(\.[0-9]+)?/, "", after)
        unit = after ~ /^ s([^a-z]|$)/ ? "s" : after ~ /^ ns([^a-z]|$)/ ? "ns" : after ~ /^ cycles/ ? "cycles" : ""
        if (unit == "" || digits(text) < (unit == "s" ? 2 : 3)) { continue }
        places = decimals(text)
        for (i = 1; i <= count; ++i) {
          if (units[i] == unit && sprintf("%." places "f", values[i]) == text) {
            printf "%s:%d: %s restates the summary'"'"'s \"%s\": name the figure instead\n", file, NR, text, names[i]
            found = 1
            break
          }
        }
      }
    }
    END { exit found }' "$report"; then
    failed=1
  fi
done
if ((failed)); then
  exit 1
fi
echo "the hand-written part of each report in $dir restates no figure of its summary"
