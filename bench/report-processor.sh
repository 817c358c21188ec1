#!/usr/bin/env bash
# Measures this processor and writes its report into OUTDIR, named after it
# (model name, family and model as /proc/cpuinfo gives them, such as
# amd-epyc-family-26-model-2.md): the processor, the compiler and setting,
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
#
# Run it on one core that nothing else uses (the caller pins it, as above);
# it builds build/release first (cmake --workflow --preset release). It is
# meant to take well under 20 minutes on one core, and the report records
# how long it took. Where the report exists already, the part after its generated part (complete runs measured, a
# reading, written by hand) is kept as it is.
set -euo pipefail
if (($# != 1)); then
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
if ! command -v hyperfine >/dev/null; then
  echo "$0: hyperfine is not installed (Debian: hyperfine)" >&2
  exit 1
fi

commit=$(git rev-parse HEAD 2>/dev/null || echo unknown)
if [[ -n $(git status --porcelain --untracked-files=no 2>/dev/null) ]]; then
  commit+=" with changes not committed"
fi
cores=$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)
body=$work/body.md
figures=$work/figures.tsv
: >"$body"
: >"$figures"

# One section: a heading, a line on what it does, then for each of COUNT runs
# its time and load, the command as typed from the top of the source tree,
# and what it printed; after each run, READER (one of the reading functions
# below) reads FILE, or the output where FILE is not given, into $figures.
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
    eval "$command" >"$work/output" 2>&1
    cat "$work/output" >>"$body"
    echo '```' >>"$body"
    "$reader" "$file" >>"$figures"
  done
  echo "  took $((SECONDS - began)) s" >&2
}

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

# build/release/totient-bench --benchmark_format=json with aggregates, its
# benchmarks named KERNEL/WINDOW: each kernel's median per_test, and the
# ratios of the yardsticks to the program, all of the one process.
read_bench() {
  awk '
    /"name":/ { name = $2; gsub(/[",]/, "", name) }
    /"per_test":/ && name ~ /_median$/ {
      v = $2; sub(/,$/, "", v)
      split(name, part, "/"); kernel = part[1]; window = part[2]; sub(/_median$/, "", window)
      ns[kernel, window] = v * 1e9
    }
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
    }' "$1"
}

# hyperfine --export-json FILE, its commands named with -n as "line L, kernel":
# each run's time of each command, a line a run.
read_hyperfine_json() {
  awk '
    /"command":/ { name = $0; sub(/^[^:]*: *"/, "", name); sub(/",?$/, "", name) }
    /"times":/ { inside = 1; next }
    inside && /\]/ { inside = 0; next }
    inside { v = $1; sub(/,$/, "", v); printf "time to %s (s)\t%.2f\n", name, v }' "$1"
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

# build/release/totient-predict
read_predict() {
  awk '
    /^pass [0-9]+:/ {
      v = $6; print "predicted time to line 100000 (s)\t" v
      print "predicted complete run (s)\t" $10
    }' "$1"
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

# The summary: every figure's median, lowest and highest, in the order read.
summarize() {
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
}

# The line of the summary table of figure $1: its median.
median_of() {
  awk -F' [|] ' -v name="$1" '$1 == "| " name { print $2 }' "$work/summary.md"
}

summarize >"$work/summary.md"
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
    echo "| kernel | date | conditions | wall time |"
    echo "|---|---|---|---|"
  fi
} >"$report"
mv "$report" "$outdir/$name"
echo "wrote $outdir/$name in $((SECONDS - started)) s" >&2
