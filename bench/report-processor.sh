#!/usr/bin/env bash
# Measures this processor and writes one Markdown report into OUTDIR, named
# after it (model name, family and model as /proc/cpuinfo gives them, such
# as amd-epyc-family-26-model-2.md): the processor, the compiler and setting,
# the date and the commit, then each figure under the command that printed
# it, with that command's output as printed: the step's cycles with TZCNT and
# BSF, each window's cycles free and chained and tests in flight for the
# program and single-chain, the probe table, the current kernel against the
# previous one (commit c56fdbd's) across eight code positions, and every
# kernel's ns a test in the headline windows.
#
#   taskset -c 2 bench/report-processor.sh doc/processors
#
# Run it on one core that nothing else uses (the caller pins it, as above);
# it builds build/release first (cmake --workflow --preset release). From a
# fresh clone it took 165 s, its build included, on one core of an AMD EPYC,
# family 26 model 2, while other work ran on the other cores. It needs the
# history back to c56fdbd.
set -euo pipefail
if (($# != 1)); then
  sed -n '2,/^set -e/p' "$0" | sed '$d'
  exit 2
fi
mkdir -p "$1"
outdir=$(realpath "$1")
cd "$(dirname "$0")/.."
source bench/processor.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
started=$SECONDS
echo "building build/release (cmake --workflow --preset release) ..." >&2
if ! cmake --workflow --preset release >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  exit 1
fi
if [[ ! -x build/release/totient-bench ]]; then
  echo "$0: no build/release/totient-bench: Google Benchmark is missing (Debian: libbenchmark-dev)" >&2
  exit 1
fi
if ! git cat-file -e c56fdbd:src/coprime.hpp 2>/dev/null; then
  echo "$0: this clone has no commit c56fdbd, whose kernel is the previous one: fetch the whole history" >&2
  exit 1
fi

commit=$(git rev-parse HEAD)
if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
  commit+=" with changes not committed"
fi
cores=$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)
report=$work/report.md

# One section: a heading, the command as typed from the top of the source
# tree, and what it printed.
section() {
  local title=$1
  local command=$2
  local began=$SECONDS
  echo "$title ..." >&2
  {
    echo
    echo "## $title"
    echo
    echo "Run at $(date -u '+%H:%M') UTC:"
    echo
    echo '```sh'
    echo "$command"
    echo '```'
    echo
    echo '```'
    eval "$command" 2>&1
    echo '```'
  } >>"$report"
  echo "  took $((SECONDS - began)) s" >&2
}

{
  echo "# $(processor_description)"
  echo
  echo "Measured by \`bench/report-processor.sh\`. Every figure below is of this processor only."
  echo
  echo "| | |"
  echo "|---|---|"
  echo "| $(print_processor | sed 's/: / | /') |"
  print_build_setting build/release | sed 's/: / | /; s/^/| /; s/$/ (build\/release) |/'
  echo "| date | $(date -u '+%Y-%m-%d %H:%M') UTC |"
  echo "| commit | $commit |"
  echo "| cores | $cores (this process's affinity; the caller's \`taskset\`) |"
  echo "| load average at the start | $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown) (1, 5 and 15 minutes; other work on the machine) |"
} >"$report"

section "Cycles: the step, and each window free and chained" \
  "build/release/totient-step-latency"
section "What an instruction more a step costs: the probe table" \
  "build/release/totient-step-latency probes 9"
section "The current kernel against the previous one, across eight code positions" \
  "git show c56fdbd:src/coprime.hpp >build/release/previous-coprime.hpp
bench/compare-headers.sh build/release/previous-coprime.hpp src/coprime.hpp 11"
section "ns a test of each kernel in the headline windows" \
  "build/release/totient-bench --benchmark_filter='^(program|previous|single_chain|plain|std_gcd|euclid)/' \\
  --benchmark_enable_random_interleaving=true --benchmark_repetitions=5 \\
  --benchmark_min_time=0.05 --benchmark_report_aggregates_only=true"

{
  echo
  echo "The whole report took $((SECONDS - started)) s, its build included, ending at $(date -u '+%H:%M') UTC."
} >>"$report"
name=$(processor_slug).md
mv "$report" "$outdir/$name"
echo "wrote $outdir/$name in $((SECONDS - started)) s" >&2
