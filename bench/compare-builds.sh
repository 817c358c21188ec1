#!/usr/bin/env bash
# Builds the benchmark suite under each of the eight common settings
# (g++ or clang++, -O2 or -O3, with or without -march=native) and runs each
# one's program, previous, single-chain and plain kernels over the headline
# windows (high, middle, low) in one process, with Google Benchmark's random
# interleaving, for several rounds across the settings. Prints, for each
# setting and window, the median time per test of each kernel and the median
# over rounds of single-chain / program, where both figures of a ratio come
# from the same process. One build puts each kernel at one code position,
# which alone can move a ratio by several per cent, so previous / program is
# taken across eight code positions instead, by bench/compare-headers.sh
# under the same setting: bench/previous_coprime.hpp against src/coprime.hpp.
# Its first lines name the processor and each setting's compiler.
#
#   bench/compare-builds.sh [rounds] [position-rounds]
#     (default 3 and 5; builds in build/compare/)
set -euo pipefail
if (($# > 2)) || [[ ! ${1:-3} =~ ^[1-9][0-9]*$ || ! ${2:-5} =~ ^[1-9][0-9]*$ ]]; then
  sed -n '2,/^set -e/p' "$0" | sed '$d'
  exit 2
fi
cd "$(dirname "$0")/.."
rounds=${1:-3}
position_rounds=${2:-5}
out=build/compare
mkdir -p "$out"
source bench/processor.sh

settings=()
for cxx in g++ clang++; do
  for opt in -O2 -O3; do
    for arch in "" "-march=native"; do
      name="$cxx $opt${arch:+ $arch}"
      dir="$out/${cxx}${opt}${arch:+-native}"
      cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOTIENT_BENCH=ON \
        -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS_RELEASE="$opt $arch -DNDEBUG" >/dev/null
      cmake --build "$dir" --target totient-bench >/dev/null
      settings+=("$name|$dir")
    done
  done
done
print_processor
for entry in "${settings[@]}"; do
  echo "${entry%%|*}: $(print_build_setting "${entry#*|}" | paste -sd ';' | sed 's/;/; /')"
done

# One line per setting, round, kernel and window: the median ns per test of
# that process's repetitions, from the CSV's columns name and per_test.
results="$out/results.csv"
: >"$results"
for ((round = 1; round <= rounds; round++)); do
  for entry in "${settings[@]}"; do
    name=${entry%%|*}
    dir=${entry#*|}
    "$dir/totient-bench" --benchmark_filter='^(program|previous|single_chain|plain)/(high|middle|low)$' \
      --benchmark_enable_random_interleaving=true --benchmark_repetitions=3 --benchmark_min_time=0.05 \
      --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
      awk -F, -v s="$name" -v r="$round" '
        $1 == "name" { for (i = 1; i <= NF; i++) { c = $i; gsub(/"/, "", c); column[c] = i }; next }
        { n = $column["name"]; gsub(/"/, "", n) }
        n ~ /_median$/ { sub(/_median$/, "", n); split(n, p, "/"); print s "," r "," p[1] "," p[2] "," $column["per_test"] * 1e9 }' \
        >>"$results"
  done
done

# One line per setting and window: previous / program over eight code
# positions, from compare-headers.sh's columns window, a_over_b,
# a_over_b_lowest and a_over_b_highest.
positions="$out/positions.csv"
: >"$positions"
for entry in "${settings[@]}"; do
  name=${entry%%|*}
  read -r -a setting <<<"$name"
  bench/compare-headers.sh bench/previous_coprime.hpp src/coprime.hpp "$position_rounds" "${setting[@]}" |
    awk -v s="$name" '
      $1 == "window" { for (i = 1; i <= NF; i++) column[$i] = i; next }
      ("window" in column) { print s "," $column["window"] "," $column["a_over_b"] "," $column["a_over_b_lowest"] "," $column["a_over_b_highest"] }' \
      >>"$positions"
done

awk -F, '
  FILENAME == positions { p[$1, $2] = sprintf("%.3f (%.3f to %.3f)", $3, $4, $5); next }
  { t[$1, $2, $3, $4] = $5; if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 }; if ($2 > rounds) rounds = $2 }
  function median(list,   a, m, i, j, x) {
    m = split(list, a, " ")
    for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (a[j] < a[i]) { x = a[i]; a[i] = a[j]; a[j] = x }
    return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
  }
  function column(s, k, w,   r, list) {
    list = ""; for (r = 1; r <= rounds; r++) list = list " " t[s, r, k, w]; return median(list)
  }
  function speedup(s, k, w,   r, list) {
    list = ""; for (r = 1; r <= rounds; r++) list = list " " t[s, r, k, w] / t[s, r, "program", w]
    return median(list)
  }
  END {
    split("high middle low", windows, " ")
    printf "| setting | window | program | previous | single-chain | plain | previous / program, 8 positions | single-chain / program |\n"
    printf "|---|---|---|---|---|---|---|---|\n"
    for (i = 1; i <= n; i++) {
      s = order[i]
      for (k = 1; k <= 3; k++) {
        w = windows[k]
        printf "| %s | %s | %.2f ns | %.2f ns | %.2f ns | %.2f ns | %s | %.2fx |\n", s, w,
          column(s, "program", w), column(s, "previous", w), column(s, "single_chain", w), column(s, "plain", w),
          p[s, w], speedup(s, "single_chain", w)
      }
    }
  }' positions="$positions" "$positions" "$results"
