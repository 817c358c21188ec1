#!/usr/bin/env bash
# Prints one Markdown table of the processor reports in DIR (every *.md but
# README.md, as bench/report-processor.sh writes them), one row a report.
# It leads with the figures that come back when a report is written again on
# the same processor: the step's cycles, tests in flight in the high window,
# single-chain / program and previous / current in the high window; then the
# compiler, the date and load average of the report's timings, and the
# absolute times, which move with the machine's load from day to day: the
# program's ns a test in the high and low windows, and the complete run as
# predicted and as measured, each measured run with its date. Each timed
# figure is its report's summary figure, read by its name: the median, and
# the range of its runs in brackets; a figure a report lacks prints as "not
# measured". The measured complete runs are the current kernel's rows of the
# report's table "Complete runs measured".
#
# With --write, it prints the table into DIR/README.md in place of the lines
# between its two marker lines (and makes DIR/README.md, with the markers,
# where there is none), which tests/check_processors_table.sh checks.
#
#   bench/processors-table.sh doc/processors
#   bench/processors-table.sh --write doc/processors
set -euo pipefail
write=false
if (($# == 2)) && [[ $1 == --write ]]; then
  write=true
  shift
fi
if (($# != 1)) || [[ ! -d $1 ]]; then
  sed -n '2,/^set -e/p' "$0" | sed '$d'
  exit 2
fi
dir=$1
begin='<!-- The table below is what bench/processors-table.sh prints from the reports beside this file: bench/processors-table.sh --write prints it here, and tests/check_processors_table.sh checks it. -->'
end='<!-- The end of the table. -->'

reports=()
for report in "$dir"/*.md; do
  [[ -f $report && $(basename "$report") != README.md ]] && reports+=("$report")
done
if ((${#reports[@]} == 0)); then
  echo "$0: no reports in $dir" >&2
  exit 1
fi

print_table() {
  echo "| processor | step (cycles) | tests in flight, high | single-chain / program, high | previous / current, high (8 positions) | compiler | timed on (load average) | program, high (ns a test) | program, low (ns a test) | complete run, predicted | complete run, measured |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
  local report
  for report in "${reports[@]}"; do
    awk -v file="$(basename "$report")" '
      # "| name | value |" of the heading table, and "| figure | median | range | runs |" of the summary.
      function cell(line, k,    cells) {
        split(line, cells, / *\| */)
        return cells[k + 1]
      }
      /^## / { section = substr($0, 4) }
      /^\| / && section == "" { key = cell($0, 1); header[key] = cell($0, 2) }
      /^\| / && section == "Summary" {
        name = cell($0, 1); median = cell($0, 2); range = cell($0, 3)
        figure[name] = range == "" || range == "not recorded" ? median : median " (" range ")"
      }
      /^\| / && section ~ /^Complete runs measured/ && cell($0, 1) ~ /^current/ {
        split(cell($0, 4), time, " "); split(cell($0, 2), day, ",")
        measured = measured (measured == "" ? "" : ", ") time[1] " s (" day[1] ")"
      }
      function shown(name) { return name in figure ? figure[name] : "not measured" }
      function first_word(text,    words) { split(text, words, " "); return words[1] }
      END {
        compiler = header["compiler"]; sub(/ \(build\/release\)$/, "", compiler)
        date = header["date"]; sub(/ [0-9][0-9]:[0-9][0-9] UTC$/, "", date)
        if ("load average at the start" in header) {
          load = first_word(header["load average at the start"]) " to " first_word(header["load average at the end"])
        } else {
          load = "not recorded"
        }
        printf "| [%s](%s) | %s | %s | %s | %s | %s | %s (%s) | %s | %s | %s | %s |\n", header["processor"], file,
          shown("step with TZCNT (cycles)"), shown("program, high: tests in flight"),
          shown("single-chain / program, high"), shown("previous / current, high (8 positions)"),
          compiler == "" ? "not recorded" : compiler, date == "" ? "not recorded" : date, load,
          shown("program, high (ns a test)"), shown("program, low (ns a test)"),
          "predicted complete run (s)" in figure ? figure["predicted complete run (s)"] " s" : "not measured",
          measured == "" ? "not measured" : measured
      }' "$report"
  done
}

if ! $write; then
  print_table
  exit
fi
readme=$dir/README.md
if [[ ! -f $readme ]]; then
  printf '# Processors measured\n\n%s\n%s\n' "$begin" "$end" >"$readme"
fi
if ! grep -qxF "$begin" "$readme" || ! grep -qxF "$end" "$readme"; then
  echo "$0: $readme has not the marker lines around the table:" >&2
  printf '  %s\n' "$begin" "$end" >&2
  exit 1
fi
table=$(print_table)
awk -v begin="$begin" -v end="$end" -v table="$table" '
  $0 == end { inside = 0 }
  !inside { print }
  $0 == begin { inside = 1; print table }' "$readme" >"$readme.new"
mv "$readme.new" "$readme"
echo "printed the table of $dir's ${#reports[@]} reports into $readme" >&2
