#!/usr/bin/env bash
# Times the program's, the single-chain and the plain kernels over thirteen
# log-spaced windows of n from 1,000 to 999,000 (the benchmark suite's range/
# family, randomly interleaved in one process), keeps Google Benchmark's JSON
# output in doc/speed-range.json (its context names the processor, compiler
# and setting, as the script's first lines do, and the date and load
# average), and draws doc/speed-range.svg with gnuplot (Debian: gnuplot-nox)
# from that JSON, read with jq: ns per test against n, one line per kernel,
# the processor, the date and the load average under the title. Both files
# are tracked: it rewrites them in place; the README's caption names the
# processor too. Pin it to one core, as every timing.
#
#   taskset -c 2 bench/plot-range.sh [build-dir]      (default build/release)
set -euo pipefail
if (($# > 1)) || [[ ${1:-} == -* ]]; then
  sed -n '2,/^set -e/p' "$0" | sed '$d'
  exit 2
fi
cd "$(dirname "$0")/.."
build=${1:-build/release}
command -v gnuplot >/dev/null || { echo "gnuplot is not installed (Debian: gnuplot-nox)" >&2; exit 1; }
command -v jq >/dev/null || { echo "jq is not installed (Debian: jq)" >&2; exit 1; }
if [[ ! -x $build/totient-bench ]]; then
  echo "no $build/totient-bench: build it with cmake --workflow --preset release (it needs libbenchmark-dev)" >&2
  exit 1
fi
source bench/processor.sh
print_processor
print_build_setting "$build"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The JSON is kept for the record and is what the plot reads: each kernel's
# median per_test at each range window, by the benchmark's run_name
# range/KERNEL/FIRST.
"$build/totient-bench" --benchmark_filter='^range/' --benchmark_enable_random_interleaving=true \
  --benchmark_repetitions=5 --benchmark_min_time=0.05 --benchmark_report_aggregates_only=true \
  --benchmark_out=doc/speed-range.json --benchmark_out_format=json >"$work/bench.log" 2>&1 || {
  tail -n 30 "$work/bench.log" >&2
  echo "$0: $build/totient-bench --benchmark_filter='^range/' failed (the end of its output above)" >&2
  exit 1
}
for kernel in program single_chain plain; do
  jq -r --arg kernel "$kernel" '.benchmarks[] | select(.aggregate_name == "median") |
      (.run_name | split("/")) as $name | select($name[0] == "range" and $name[1] == $kernel) |
      "\($name[2] | tonumber) \(.per_test * 1e9)"' doc/speed-range.json | sort -n >"$work/$kernel.dat"
  if [[ ! -s $work/$kernel.dat ]]; then
    echo "$0: no range/$kernel medians in doc/speed-range.json" >&2
    exit 1
  fi
done
when=$(jq -r '.context.date[0:10] + ", load average " + (.context.load_avg | map(. * 100 | round / 100 | tostring) | join(" "))' doc/speed-range.json)

gnuplot <<GNUPLOT
set terminal svg size 760,460 dynamic font "sans,13" background "white"
set output "doc/speed-range.svg"
set title "Time per coprimality test over the partners of n\n$(processor_description)\n$when"
set xlabel "n (every partner 2 … n − 1 of 30 consecutive numbers from n)"
set ylabel "ns per test"
set logscale x
set xtics ("1,000" 1e3, "3,000" 3e3, "10,000" 1e4, "30,000" 3e4, "100,000" 1e5, "300,000" 3e5, "1,000,000" 1e6)
set xrange [800:1.25e6]
set yrange [0:*]
set grid
set key top left
plot "$work/plain.dat" using 1:2 with linespoints pt 7 lw 2 title "plain binary GCD", \
     "$work/single_chain.dat" using 1:2 with linespoints pt 5 lw 2 title "single-chain (before the fixed prefix)", \
     "$work/program.dat" using 1:2 with linespoints pt 9 lw 2 title "program (fixed prefix)"
GNUPLOT
echo "drew doc/speed-range.svg from doc/speed-range.json"
