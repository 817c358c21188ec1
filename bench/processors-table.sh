#!/usr/bin/env bash
# Prints one Markdown table of the processor reports in DIR (every *.md but
# README.md, as bench/report-processor.sh writes them), one row a report:
# the processor, the compiler, the step's cycles, tests in flight in the high
# window, the program's ns a test in the high and low windows, single-chain /
# program in the high window, and the complete run as measured and as
# predicted. Each timed figure is its report's summary figure, read by its
# name: the median, and the range of its runs in brackets; a figure a report
# lacks prints as "not measured". The measured complete runs are the
# current kernel's rows of the report's table "Complete runs measured".
#
#   bench/processors-table.sh doc/processors
set -euo pipefail
if (($# != 1)) || [[ ! -d $1 ]]; then
  sed -n '2,/^set -e/p' "$0" | sed '$d'
  exit 2
fi

reports=()
for report in "$1"/*.md; do
  [[ -f $report && $(basename "$report") != README.md ]] && reports+=("$report")
done
if ((${#reports[@]} == 0)); then
  echo "$0: no reports in $1" >&2
  exit 1
fi

echo "| processor | compiler | step (cycles) | tests in flight, high | program, high (ns a test) | program, low (ns a test) | single-chain / program, high | complete run, measured | complete run, predicted |"
echo "|---|---|---|---|---|---|---|---|---|"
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
      split(cell($0, 4), time, " ")
      measured = measured (measured == "" ? "" : ", ") time[1] " s"
    }
    function shown(name) { return name in figure ? figure[name] : "not measured" }
    END {
      compiler = header["compiler"]; sub(/ \(build\/release\)$/, "", compiler)
      printf "| [%s](%s) | %s | %s | %s | %s | %s | %s | %s | %s |\n", header["processor"], file,
        compiler == "" ? "not recorded" : compiler,
        shown("step with TZCNT (cycles)"), shown("program, high: tests in flight"),
        shown("program, high (ns a test)"), shown("program, low (ns a test)"),
        shown("single-chain / program, high"), measured == "" ? "not measured" : measured,
        "predicted complete run (s)" in figure ? figure["predicted complete run (s)"] " s" : "not measured"
    }' "$report"
done
