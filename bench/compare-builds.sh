#!/usr/bin/env bash
# Builds the benchmark suite under each of the eight common settings
# (g++ or clang++, -O2 or -O3, with or without -march=native) and runs them
# one after another, several rounds in turn, so that a noisy machine affects
# all alike. Prints, for each setting and window, the median time per test of
# the program's test and of the plain step-by-step baseline built the same way.
#
#   bench/compare-builds.sh [rounds]      (default 3; builds in build/compare/)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
out=build/compare
mkdir -p "$out"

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

results="$out/results.csv"
: >"$results"
for ((round = 1; round <= rounds; round++)); do
  for entry in "${settings[@]}"; do
    name=${entry%%|*}
    dir=${entry#*|}
    "$dir/totient-bench" --benchmark_filter='^(program|plain)/' --benchmark_format=csv 2>/dev/null |
      awk -F, -v s="$name" '/^"(program|plain)\/n:/ {
        gsub(/"/, "", $1); split($1, p, "/n:")
        print s "," p[1] "," p[2] "," $NF * 1e9 }' >>"$results"
  done
done

awk -F, '
  { key = $1 SUBSEP $2 SUBSEP $3; vals[key] = vals[key] " " $4; seen[$1] = 1; order[++n] = $1 }
  function median(list,   a, m, i, j, t) {
    m = split(list, a, " ")
    for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
  }
  END {
    printf "| setting | program, high (ns) | plain, high (ns) | program, low (ns) | plain, low (ns) |\n"
    printf "|---|---|---|---|---|\n"
    for (i = 1; i <= n; i++) {
      s = order[i]; if (s in done) continue; done[s] = 1
      printf "| %s | %.2f | %.2f | %.2f | %.2f |\n", s,
        median(vals[s, "program", 999000]), median(vals[s, "plain", 999000]),
        median(vals[s, "program", 40000]), median(vals[s, "plain", 40000])
    }
  }' "$results"
