#!/usr/bin/env bash
# Checks the processor reports in DIR and their table:
# - the table in DIR/README.md, between its two marker lines, is what
#   bench/processors-table.sh --write DIR prints there from the reports: a
#   report written again, or one added, without the table printed again
#   fails here, and the difference is shown;
# - the part of each report written by hand (after the line that ends its
#   generated part) names the summary's figures instead of restating them:
#   a number there that is one of the summary's medians or range ends, as
#   rounded where it is written, fails, with its line. It reads the prose,
#   a paragraph at a time, and the tables, and compares each number with
#   the figures of its unit: one written with a unit after it (" s", " ns",
#   " cycles", " GHz", "%", " steps", or after the range it begins, as in
#   "32.31 to 33.85 s") with the figures in that unit, one with none ("2.509
#   times") with the ratios and counts; those of three significant digits or
#   more, or two for seconds. So that a number of something else cannot
#   meet a summary's figure by chance, code, dates, clock times, commits,
#   numbers that continue a word or a version (x86-64, g++ 12.2.0), what
#   follows "load average" up to the next ")", ";" or ". ", a table's load
#   average column, and tables with a column of dates or times ("date",
#   "when": runs measured by hand, such as the complete runs, each at its
#   own time) are not read. A figure written twice goes stale once the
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
    # A figure'"'"'s unit, from its name; "" for ratios and counts.
    function unit_of(name) {
      return name ~ /\(s\)$/ ? "s" : name ~ /\(ns / ? "ns" : name ~ /\(cycles/ ? "cycles" : name ~ /\(GHz\)/ ? "GHz" : name ~ /\(% / ? "%" : name ~ /\(steps\)/ ? "steps" : ""
    }
    function keep(name, text) {
      if (text !~ /^-?[0-9]+(\.[0-9]+)?$/) { return }
      values[++count] = text + 0; names[count] = name; units[count] = unit_of(name)
    }
    # Cuts what follows each "load average" up to the next ")", ";" or ". ":
    # the machine'"'"'s load is no figure of the summary.
    function without_load(text,    out, at, rest, stop, k, ends) {
      out = ""
      while ((at = index(text, "load average")) > 0) {
        out = out substr(text, 1, at - 1) " "
        rest = substr(text, at); stop = length(rest) + 1
        split(") ; . ", ends, " "); ends[3] = ". "
        for (k = 1; k <= 3; ++k) { if (index(rest, ends[k]) > 0 && index(rest, ends[k]) < stop) { stop = index(rest, ends[k]) } }
        text = substr(rest, stop)
      }
      return out text
    }
    # Reports each number of TEXT, from line WHERE, that is one of the
    # summary'"'"'s figures in the same unit as rounded there.
    function scan(text, where,    line, words, word, w, bare, rest, text2, after, unit, places, i) {
      line = without_load(text)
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
        text2 = substr(rest, RSTART, RLENGTH)
        # A number that continues a word or a version (x86, g++ 12.2.0) is no figure.
        if (RSTART > 1 && substr(rest, RSTART - 1, 1) ~ /[A-Za-z0-9_.+-]/) { rest = substr(rest, RSTART + RLENGTH); continue }
        rest = substr(rest, RSTART + RLENGTH)
        if (rest ~ /^\.[0-9]/) { continue }
        gsub(/,/, "", text2); sub(/\.$/, "", text2)
        # The unit after the number, or after the range it begins.
        after = rest
        sub(/^( to |–)[0-9][0-9,]*(\.[0-9]+)?/, "", after)
        unit = after ~ /^ s([^a-z]|$)/ ? "s" : after ~ /^ ns([^a-z]|$)/ ? "ns" : after ~ /^ cycles/ ? "cycles" : after ~ /^ GHz/ ? "GHz" : after ~ /^ ?%/ ? "%" : after ~ /^ steps/ ? "steps" : ""
        if (digits(text2) < (unit == "s" ? 2 : 3)) { continue }
        places = decimals(text2)
        for (i = 1; i <= count; ++i) {
          if (units[i] == unit && sprintf("%." places "f", values[i]) == text2) {
            printf "%s:%d: %s restates the summary'"'"'s \"%s\": name the figure instead\n", file, where, text2, names[i]
            found = 1
            break
          }
        }
      }
    }
    function row(line, where,    n, cells, k, text) {
      if (dated) { return }
      n = split(line, cells, /\|/); text = ""
      for (k = 2; k < n; ++k) { if (!skip[k]) { text = text " ; " cells[k] } }
      scan(text, where)
    }
    function flush() { if (para != "") { scan(para, para_line) }; para = "" }
    /^## / { flush(); section = substr($0, 4) }
    !hand && section == "Summary" && /^\| / && cell($0, 1) != "figure" && cell($0, 1) !~ /^-/ {
      keep(cell($0, 1), cell($0, 2))
      split(cell($0, 3), range, " to ")
      keep(cell($0, 1), range[1]); keep(cell($0, 1), range[2])
    }
    $0 == marker { hand = 1; next }
    !hand { next }
    /^```/ { flush(); code = !code; next }
    code { next }
    # Tables: every row but the header, and every column but a load
    # average. A table with a column of dates or times ("date", "when") is
    # one of runs measured by hand, each at its own time, such as the
    # complete runs: that is where they belong, and another run'"'"'s figure
    # there may equal one of the summary'"'"'s by chance, so it is not read.
    /^\|/ {
      flush()
      # The first row is the header when the second is the delimiter row.
      if (!in_table) { in_table = 1; first = $0; first_line = NR; dated = 0; delete skip; next }
      if (first != "") {
        header = $0 ~ /^\|[-| :]+\|$/
        n = split(first, cells, /\|/); dated = 0; delete skip
        for (k = 2; k < n; ++k) { skip[k] = header && cells[k] ~ /load average/; if (header && cells[k] ~ /date|when/) { dated = 1 } }
        if (!header) { row(first, first_line) }
        first = ""
        if (header) { next }
      }
      row($0, NR)
      next
    }
    in_table { in_table = 0; if (first != "") { row(first, first_line); first = "" } }
    # Prose is read a paragraph at a time, so that a phrase broken across
    # lines ("load" / "average 1.10") is whole.
    /^[ \t]*$/ { flush(); next }
    { if (para == "") { para_line = NR }; para = para " " $0 }
    END { if (in_table && first != "") { row(first, first_line) }; flush(); exit found }' "$report"; then
    failed=1
  fi
done
if ((failed)); then
  exit 1
fi
echo "the hand-written part of each report in $dir restates no figure of its summary"
