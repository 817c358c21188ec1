#!/usr/bin/env bash
# Measures this processor and writes its report into OUTDIR, named after it
# (model name, family and model as /proc/cpuinfo gives them, such as
# amd-epyc-family-26-model-2.md), then prints the table of OUTDIR's reports
# into OUTDIR/README.md between its marker lines (bench/processors-table.sh
# --write), so that tests/check_processors_table.sh passes with no other edit.
# The report gives the processor, the compiler and setting,
# the date, the commit and the load average at the start and at the end; a
# summary of every timed figure, each the median and range of three runs or
# more, under fixed names that bench/processors-table.sh reads; then each
# measurement under the command that made it, with its output as printed:
# the step's cycles and each window's cycles free and chained and tests in
# flight, the probe table, the current kernel against the previous one
# across eight code positions, every kernel's ns a test in the headline
# windows, the whole program's time to line 40000 with each kernel, the
# prefix sweep, and the complete run's time predicted from samples of the
# program's counting and checked against the time the release binary takes
# to print 100000. The settings comparison (bench/compare-builds.sh) builds
# eight settings first and does not fit in the report's time; it is not run.
#
#   taskset -c 2 bench/report-processor.sh doc/processors
#   bench/report-processor.sh --summary DIR
#
# Run it on one core that nothing else uses (the caller pins it, as above);
# it builds build/release first (cmake --workflow --preset release) and needs
# Google Benchmark (libbenchmark-dev), hyperfine and jq. It is meant to take
# well under 20 minutes on one core, and the report records how long it
# took. Where the report exists already, the part after its generated part
# (complete runs measured, a reading, written by hand) is kept as it is.
#
# With --summary, it measures nothing and prints the summary table of the
# tools' outputs saved in DIR, one file a run named NN.TOOL (NN orders them;
# TOOL is step_latency, probes, compare_headers, bench, hyperfine_json,
# prefix_sweep or predict, the reader of that tool's output): the same
# arithmetic as the report's, for tests/check_report_summary.sh.
set -euo pipefail
# The reading functions, one a tool: each reads one run's output, file $1,
# and prints a line "figure<TAB>value" for each figure it gives, under the
# fixed names of the summary.

# The tools print headed columns; each reader finds its columns by name in
# the header line, whose first name it gives.

# build/release/totient-step-latency
read_step_latency() {
  awk '
    $1 == "figure" { for (i = 1; i <= NF; ++i) { col[$i] = i }; next }
    !("value" in col) { next }
    {
      figure = $col["figure"]; window = $col["window"]; value = $col["value"]
      kernel = figure ~ /^program_/ ? "program" : "single-chain"
    }
    figure == "clock" { print "clock (GHz)\t" value }
    figure == "step_tzcnt" { print "step with TZCNT (cycles)\t" value }
    figure == "step_bsf" { print "step with BSF (cycles)\t" value }
    figure ~ /_free$/ { print kernel ", " window ": free (cycles a test)\t" value }
    figure ~ /_chained$/ { print kernel ", " window ": chained (cycles a test)\t" value }
    figure ~ /_in_flight$/ { print kernel ", " window ": tests in flight\t" value }' "$1"
}

# build/release/totient-step-latency probes
read_probes() {
  awk '
    $1 == "reference_cycles_per_test:" { print "probes: the unchanged step (cycles a test)\t" $2 }
    $1 == "probe" { for (i = 1; i <= NF; ++i) { col[$i] = i }; next }
    !("description" in col) { next }
    {
      description = $col["description"]
      for (i = col["description"] + 1; i <= NF; ++i) { description = description " " $i }
      cost = $col["cost_percent"]; sub(/^\+/, "", cost)
      print "probe, " description " (% a test)\t" cost
    }' "$1"
}

# bench/compare-headers.sh A B, A the previous kernel and B the current one
read_compare_headers() {
  awk '
    $1 == "window" { for (i = 1; i <= NF; ++i) { col[$i] = i }; next }
    !("a_over_b" in col) { next }
    { print "previous / current, " $col["window"] " (8 positions)\t" $col["a_over_b"] }' "$1"
}

# build/release/totient-bench --benchmark_out_format=json with aggregates,
# its benchmarks named KERNEL/WINDOW: each kernel's median per_test, and the
# ratios of the yardsticks to the program, all of the one process.
read_bench() {
  jq -r '.benchmarks[] | select(.aggregate_name == "median") | [.run_name, .per_test] | @tsv' "$1" |
    awk -F'\t' '
      { split($1, part, "/"); ns[part[1], part[2]] = $2 * 1e9 }
      END {
        split("program previous single_chain plain euclid std_gcd", kernels, " ")
        split("high middle low", windows, " ")
        for (w = 1; w <= 3; ++w) {
          window = windows[w]
          for (k = 1; k <= 6; ++k) {
            if ((kernels[k], window) in ns) {
              shown = kernels[k]; gsub(/_/, "-", shown)
              printf "%s, %s (ns a test)\t%.3f\n", shown, window, ns[kernels[k], window]
            }
          }
          for (k = 2; k <= 6; ++k) {
            if ((kernels[k], window) in ns && ("program", window) in ns) {
              shown = kernels[k]; gsub(/_/, "-", shown)
              printf "%s / program, %s\t%.3f\n", shown, window, ns[kernels[k], window] / ns["program", window]
            }
          }
        }
      }'
}

# hyperfine --export-json FILE, its commands named with -n as "line L, kernel":
# each run's time of each command, a line a run.
read_hyperfine_json() {
  jq -r '.results[] | .command as $name | .times[] | [$name, .] | @tsv' "$1" |
    awk -F'\t' '{ printf "time to %s (s)\t%.2f\n", $1, $2 }'
}

# build/release/totient-prefix-sweep: for each width, the fastest fixed
# length, the row's length over it less 1, and the program over its row.
read_prefix_sweep() {
  awk '
    $1 == "width" { for (i = 1; i <= NF; ++i) { col[$i] = i }; next }
    !("ns_by_length" in col) { next }
    {
      width = $col["width"]; row = $col["row_steps"]; fastest = $col["best_length"]
      n = split($col["ns_by_length"], each, ",")
      for (i = 1; i <= n; ++i) { split(each[i], kv, ":"); t[kv[1]] = kv[2] }
      print "prefix sweep, " width " bits: fastest length (steps)\t" fastest
      printf "prefix sweep, %s bits: row of %s steps over the fastest (%% more)\t%.1f\n", width, row, 100 * (t[row] / t[fastest] - 1)
      print "prefix sweep, " width " bits: program / row (8 positions)\t" $col["program_over_row"]
    }' "$1"
}

# build/release/totient-predict: each pass's line, "pass K: NAME VALUE s,
# NAME VALUE s", read by its names.
read_predict() {
  awk '
    /^pass [0-9]+: / {
      sub(/^pass [0-9]+: /, "")
      n = split($0, item, /, /)
      for (i = 1; i <= n; ++i) {
        words = split(item[i], word, " ")
        if (word[words] != "s") { continue }
        name = word[1]
        for (j = 2; j < words - 1; ++j) { name = name " " word[j] }
        seconds[name] = word[words - 1]
      }
      if (!("to line 100000" in seconds) || !("complete run" in seconds)) {
        print "totient-predict: a pass without \"to line 100000\" or \"complete run\": " $0 > "/dev/stderr"
        exit 1
      }
      print "predicted time to line 100000 (s)\t" seconds["to line 100000"]
      print "predicted complete run (s)\t" seconds["complete run"]
      delete seconds
    }' "$1"
}

# The summary of the outputs in directory $1, named as --summary reads them:
# every figure's median, lowest and highest, in the order read. A reader that
# gives no figure, or fails, stops it: a summary never leaves a figure out
# unseen.
summary_of() {
  local file reader figures
  figures=$(mktemp)
  for file in "$1"/[0-9][0-9].*; do
    reader=read_${file##*.}
    if [[ ! -f $file ]] || ! declare -F "$reader" >/dev/null; then
      echo "$0: $file: not a saved output NN.TOOL of a tool this script reads" >&2
      rm -f "$figures"
      return 1
    fi
    if ! "$reader" "$file" >"$figures.one" || [[ ! -s $figures.one ]]; then
      echo "$0: no figures read from $file by $reader" >&2
      rm -f "$figures" "$figures.one"
      return 1
    fi
    cat "$figures.one" >>"$figures"
  done
  rm -f "$figures.one"
  awk -F'\t' '
    {
      if (!($1 in count)) { order[++names] = $1 }
      values[$1, ++count[$1]] = $2 + 0
      decimals = index($2, ".") ? length($2) - index($2, ".") : 0
      if (decimals > places[$1]) { places[$1] = decimals }
    }
    END {
      print "| figure | median | range | runs |"
      print "|---|---|---|---|"
      for (i = 1; i <= names; ++i) {
        name = order[i]; n = count[name]
        for (j = 1; j <= n; ++j) { sorted[j] = values[name, j] }
        for (j = 2; j <= n; ++j) {
          v = sorted[j]
          for (k = j - 1; k >= 1 && sorted[k] > v; --k) { sorted[k + 1] = sorted[k] }
          sorted[k + 1] = v
        }
        middle = n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
        format = "%." places[name] "f"
        printf "| %s | " format " | " format " to " format " | %d |\n", name, middle, sorted[1], sorted[n], n
      }
    }' "$figures"
  rm -f "$figures"
}

if (($# == 2)) && [[ $1 == --summary && -d $2 ]]; then
  summary_of "$2"
  exit
fi
if (($# != 1)) || [[ $1 == -* ]]; then
  sed -n '2,/^set -e/p' "$0" | sed '$d'
  exit 2
fi
mkdir -p "$1"
outdir=$(realpath "$1")
cd "$(dirname "$0")/.."
source bench/processor.sh

# The previous kernel's header (c56fdbd's src/coprime.hpp), as a file.
previous_kernel=bench/previous_coprime.hpp
runs=3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
started=$SECONDS
load_start=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)
date_start=$(date -u '+%Y-%m-%d %H:%M')
echo "building build/release (cmake --workflow --preset release) ..." >&2
if ! cmake --workflow --preset release >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  exit 1
fi
if [[ ! -x build/release/totient-bench ]]; then
  echo "$0: no build/release/totient-bench: Google Benchmark is missing (Debian: libbenchmark-dev)" >&2
  exit 1
fi
if [[ ! -f $previous_kernel ]]; then
  echo "$0: no $previous_kernel, the previous kernel's header" >&2
  exit 1
fi
for tool in hyperfine jq; do
  if ! command -v "$tool" >/dev/null; then
    echo "$0: $tool is not installed (Debian: $tool)" >&2
    exit 1
  fi
done

commit=$(git rev-parse HEAD 2>/dev/null || echo unknown)
if [[ -n $(git status --porcelain --untracked-files=no 2>/dev/null) ]]; then
  commit+=" with changes not committed"
fi
cores=$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)
body=$work/body.md
outputs=$work/outputs
saved=0
mkdir "$outputs"
: >"$body"

# One section: a heading, a line on what it does, then for each of COUNT runs
# its time and load, the command as typed from the top of the source tree,
# and what it printed; each run's FILE, or its output where FILE is not
# given, is kept in $outputs under the name of READER, one of the reading
# functions above, for the summary.
#   section TITLE WHAT COMMAND COUNT READER [FILE]
section() {
  local title=$1
  local what=$2
  local command=$3
  local count=$4
  local reader=$5
  local file=${6:-$work/output}
  local began=$SECONDS
  echo "$title ..." >&2
  {
    echo
    echo "## $title"
    echo
    echo "$what"
  } >>"$body"
  local run
  for ((run = 1; run <= count; ++run)); do
    {
      echo
      echo "Run $run of $count, at $(date -u '+%H:%M') UTC, load average $(cut -d' ' -f1-3 /proc/loadavg):"
      echo
      echo '```sh'
      echo "$command"
      echo '```'
      echo
      echo '```'
    } >>"$body"
    if ! eval "$command" >"$work/output" 2>&1; then
      tail -n 30 "$work/output" >&2
      echo "$0: $title, run $run of $count: this command failed (the end of its output above):" >&2
      echo "$command" >&2
      exit 1
    fi
    cat "$work/output" >>"$body"
    echo '```' >>"$body"
    ((++saved))
    cp "$file" "$outputs/$(printf '%02d' "$saved").${reader#read_}"
  done
  echo "  took $((SECONDS - began)) s" >&2
}

section "Cycles: the step, and each window free and chained" \
  "One step's latency with TZCNT and with BSF, and each window's cycles a test free (consecutive tests may overlap, as in the program) and chained (each test waits for the one before), against a clock calibrated in the same process." \
  "build/release/totient-step-latency" "$runs" read_step_latency

section "What an instruction more a step costs: the probe table" \
  "The cost a test of a few instructions of one kind inserted in every step, against the unchanged step, at eight code positions, in the high window." \
  "build/release/totient-step-latency probes 5" "$runs" read_probes

section "The current kernel against the previous one, across eight code positions" \
  "The previous kernel's header ($previous_kernel, c56fdbd's src/coprime.hpp) against the current one, built into one program at eight code positions under the release setting; A / B is previous / current." \
  "bench/compare-headers.sh $previous_kernel src/coprime.hpp 11" "$runs" read_compare_headers

section "ns a test of each kernel in the headline windows" \
  "Every kernel in one process, interleaved; each run's figure is the median of its five repetitions (the \`per_test\` counter of the \`_median\` aggregates, read from the JSON file), and each ratio is of the same run's medians." \
  "build/release/totient-bench --benchmark_filter='^(program|previous|single_chain|plain|std_gcd|euclid)/' \\
  --benchmark_enable_random_interleaving=true --benchmark_repetitions=5 \\
  --benchmark_min_time=0.05 --benchmark_report_aggregates_only=true \\
  --benchmark_out=build/release/headline.json --benchmark_out_format=json" \
  "$runs" read_bench build/release/headline.json

section "The whole program with each kernel, to line 40000" \
  "Each program's time to print its progress line 40000 (\`bench/time-to-line.sh\`), $runs runs each; each run's time is read from the JSON file's \`times\`." \
  "hyperfine -N -r $runs --style basic --export-json build/release/time-to-line-40000.json \\
  -n 'line 40000, program' 'bench/time-to-line.sh build/release/totient-ratio 40000' \\
  -n 'line 40000, previous' 'bench/time-to-line.sh build/release/totient-ratio-previous 40000' \\
  -n 'line 40000, single-chain' 'bench/time-to-line.sh build/release/totient-ratio-single-chain 40000' \\
  -n 'line 40000, plain' 'bench/time-to-line.sh build/release/totient-ratio-plain 40000'" \
  1 read_hyperfine_json build/release/time-to-line-40000.json

section "The prefix sweep" \
  "Every fixed prefix length from 2 to 20 at each width from 8 to 20 bits, alternating in one process, and the program's test against its row's length at eight code positions; one round a run." \
  "build/release/totient-prefix-sweep 1" "$runs" read_prefix_sweep

section "The complete run, predicted" \
  "How it predicts: the range 1..999,999 is cut into parts at every multiple of 10,000 and every power of two; in each part, runs of consecutive n at eight places spread over it are counted with the program's own code (\`count_coprime_partners\`, built as the release build builds it) and timed, about the same number of tests in every part, and each part's time is its time a test so measured times its tests (the sum of n - 2 over its n). A pass sums the parts below 100,000 (the program prints 100000 before it examines that n), and all of them; each prediction is the median of the passes." \
  "build/release/totient-predict 5 12000000" 1 read_predict
cp "$work/output" "$work/predicted.txt"

section "The time to line 100000, measured" \
  "The release binary's time to print 100000, right after the prediction and on the same core, $runs runs." \
  "hyperfine -N -r $runs --style basic --export-json build/release/time-to-line-100000.json \\
  -n 'line 100000, program' 'bench/time-to-line.sh build/release/totient-ratio 100000'" \
  1 read_hyperfine_json build/release/time-to-line-100000.json

# The line of the summary table of figure $1: its median.
median_of() {
  awk -F' [|] ' -v name="$1" '$1 == "| " name { print $2 }' "$work/summary.md"
}

summary_of "$outputs" >"$work/summary.md"
report=$work/report.md
name=$(processor_slug).md
marker='<!-- The generated part ends here. What follows is written by hand, and bench/report-processor.sh keeps it when it writes this report again. -->'
{
  echo "# $(processor_description)"
  echo
  echo "Measured by \`bench/report-processor.sh\`. Every figure below is of this processor only."
  echo
  echo "| | |"
  echo "|---|---|"
  echo "| $(print_processor | sed 's/: / | /') |"
  print_build_setting build/release | sed 's/: / | /; s/^/| /; s/$/ (build\/release) |/'
  echo "| date | $date_start UTC |"
  echo "| commit | $commit |"
  echo "| cores | $cores (this process's affinity; the caller's \`taskset\`) |"
  echo "| load average at the start | $load_start (1, 5 and 15 minutes; other work on the machine) |"
  echo "| load average at the end | $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown) |"
  echo "| the report took | $((SECONDS - started)) s, its build included, ending at $(date -u '+%H:%M') UTC |"
  echo
  echo "## Summary"
  echo
  echo "Each figure is the median of its runs, and the range is their lowest and highest;"
  echo "the sections below give each run's command and output. The ns a test are Google"
  echo "Benchmark's medians of five repetitions, one a run; the whole program's and the"
  echo "prediction's figures are each run's and each pass's."
  echo
  cat "$work/summary.md"
  echo
  echo "The prediction, as \`build/release/totient-predict\` printed it, against the measured time:"
  echo
  echo '```'
  grep '^predicted ' "$work/predicted.txt"
  echo "measured time to line 100000: $(median_of 'time to line 100000, program (s)') s (median of $runs runs)"
  echo '```'
  cat "$body"
  echo
  echo "$marker"
  if [[ -f $outdir/$name ]] && grep -qxF "$marker" "$outdir/$name"; then
    sed -n "\\|^$marker\$|,\$p" "$outdir/$name" | sed 1d
  else
    echo
    echo "## Complete runs measured (written by hand)"
    echo
    echo "A reading here names the summary's figures (such as \`predicted complete run (s)\`) rather than"
    echo "writing them again: this part is kept when the report is written again, and"
    echo "\`tests/check_processors_table.sh\` fails a figure of the summary written here."
    echo
    echo "| kernel | date | conditions | wall time |"
    echo "|---|---|---|---|"
  fi
} >"$report"
mv "$report" "$outdir/$name"
echo "wrote $outdir/$name in $((SECONDS - started)) s" >&2
bench/processors-table.sh --write "$outdir"
