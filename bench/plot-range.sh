#!/usr/bin/env bash
# Times the program's, the single-chain and the plain kernels over thirteen
# log-spaced windows of n from 1,000 to 999,000 (the benchmark suite's range/
# family, randomly interleaved in one process), keeps Google Benchmark's JSON
# output in doc/speed-range.json (its context names the processor, compiler
# and setting, as the script's first lines do), and draws doc/speed-range.svg
# with gnuplot (Debian: gnuplot-nox): ns per test against n, one line per
# kernel, the processor under the title. Both files are tracked: it rewrites
# them in place.
#
#   bench/plot-range.sh [build-dir]      (default build/release)
set -euo pipefail
if (($# > 1)) || [[ ${1:-} == -* ]]; then
  sed -n '2,/^set -e/p' "$0" | sed '$d'
  exit 2
fi
cd "$(dirname "$0")/.."
build=${1:-build/release}
command -v gnuplot >/dev/null || { echo "gnuplot is not installed (Debian: gnuplot-nox)" >&2; exit 1; }
if [[ ! -x $build/totient-bench ]]; then
  echo "no $build/totient-bench: build it with cmake --workflow --preset release (it needs libbenchmark-dev)" >&2
  exit 1
fi
source bench/processor.sh
print_processor
print_build_setting "$build"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# JSON kept for the record; CSV on stdout is what the plot reads, by its
# columns name (range/KERNEL/FIRST_median) and per_test.
"$build/totient-bench" --benchmark_filter='^range/' --benchmark_enable_random_interleaving=true \
  --benchmark_repetitions=5 --benchmark_min_time=0.05 --benchmark_report_aggregates_only=true \
  --benchmark_out=doc/speed-range.json --benchmark_out_format=json --benchmark_format=csv 2>/dev/null |
  awk -F, -v work="$work" '
    $1 == "name" { for (i = 1; i <= NF; i++) { c = $i; gsub(/"/, "", c); column[c] = i }; next }
    { n = $column["name"]; gsub(/"/, "", n) }
    n ~ /^range\/[a-z_]+\/[0-9]+_median$/ {
      sub(/_median$/, "", n); split(n, p, "/")
      print p[3], $column["per_test"] * 1e9 > (work "/" p[2] ".dat") }'
for kernel in program single_chain plain; do
  sort -n "$work/$kernel.dat" -o "$work/$kernel.dat"
done

gnuplot <<GNUPLOT
set terminal svg size 760,460 dynamic font "sans,13" background "white"
set output "doc/speed-range.svg"
set title "Time per coprimality test over the partners of n\n$(processor_description)"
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
