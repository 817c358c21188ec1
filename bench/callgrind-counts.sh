#!/usr/bin/env bash
# Instructions per coprimality test, counted by valgrind's callgrind, for the
# program's kernel (is_coprime as src/coprime.hpp builds it now) and the
# single-chain and plain yardsticks of bench/baselines.hpp, over every partner
# of n in the windows callgrind-high and callgrind-low of bench/windows.hpp
# (totient-windows prints their bounds; the output gives them too).
# totient-callgrind-window runs the search over one window with one kernel in
# a [[gnu::noinline]] function, and --toggle-collect counts that function
# alone, so start-up and output are not in the figure; the loop over n and the
# best-ratio update are, which adds less than 0.001 instructions a test.
#
#   cmake --workflow --preset release
#   taskset -c 10 bench/callgrind-counts.sh [build-dir]   (default build/release)
#
# Counts are exact and repeatable for a given binary, so each kernel and
# window runs once; nearly all of its time is callgrind-high's.
#
# The program and single-chain kernels also get the split into odd pairs (not
# both even: they reach the GCD) and both-even pairs (answered at once). It is
# taken from callgrind's count for each instruction (--dump-instr=yes): a
# both-even pair runs the same instructions every time, so they are the
# instructions run exactly once per test (count = tests) or exactly once per
# both-even pair (count = both-even pairs); that path's length times the
# both-even pairs, taken from the total, leaves the odd pairs' instructions.
# The script prints the path length it found; an odd-pair instruction whose
# count happened to equal one of those two numbers would lengthen it, so the
# same length in both windows is the check. The plain yardstick has no early
# answer (its both-even pairs run the loop), so it gets no split.
set -euo pipefail
if (($# > 1)) || [[ ${1:-} == -* ]]; then
  sed -n '2,/^set -e/p' "$0" | sed '$d'
  exit 2
fi
cd "$(dirname "$0")/.."

if ! command -v valgrind >/dev/null; then
  echo "$0: valgrind is not installed; on Debian: apt-get install valgrind" >&2
  exit 1
fi
build=${1:-build/release}
driver=$build/totient-callgrind-window
windows=$build/totient-windows
for program in "$driver" "$windows"; do
  if [[ ! -x $program ]]; then
    echo "$0: $program not found; build it with: cmake --workflow --preset release" >&2
    exit 1
  fi
done
out=$build/callgrind
mkdir -p "$out"
bench/lab where "$build"

started=$SECONDS
printf '%-31s %-13s %11s %9s %10s %10s %12s\n' window kernel tests "per test" "odd pairs" "both-even" "even path"
for window in callgrind-high callgrind-low; do
  bounds=$("$windows" "$window")
  read -r first last _ <<<"$bounds"
  for kernel in program single-chain plain; do
    name=${kernel//-/_}
    file=$out/$kernel-$first.out
    # The driver's line: tests T both_even E best N.
    line=$(valgrind --tool=callgrind --cache-sim=no --toggle-collect="*window_${name}*" \
      --dump-instr=yes --dump-line=no --compress-pos=no --compress-strings=no \
      --callgrind-out-file="$file" "$driver" "$kernel" "$first" "$last" 2>"$out/$kernel-$first.log")
    read -r _ tests _ both_even _ _ <<<"$line"
    # Each instruction's count, summed over the lines callgrind gives it. Only
    # the window function's run is collected, so every function's lines count
    # (a compiler may keep count_coprime_partners out of line); a line after
    # calls= is a callee's inclusive cost, counted again at the callee.
    awk -v tests="$tests" -v both_even="$both_even" -v kernel="$kernel" \
      -v label="$window [$first, $last)" '
      /^totals:/ { total = $2 }
      /^fn=/ { inside = 1; next }
      /^calls=/ { skip = 1; next }
      inside && /^0x/ { if (skip) { skip = 0; next } count[$1] += $2 }
      END {
        if (total == "" || tests == 0) { print "no count for " kernel " " label > "/dev/stderr"; exit 1 }
        every = 0; only_even = 0
        for (a in count) { if (count[a] == tests) every++; else if (count[a] == both_even) only_even++ }
        odd = tests - both_even
        if (kernel == "plain" || every == 0) {
          printf "%-31s %-13s %11d %9.2f %10s %10s %12s\n", label, kernel, tests, total / tests, "-", "-", "-"
        } else {
          path = every + only_even
          printf "%-31s %-13s %11d %9.2f %10.2f %10d %7d + %-3d\n", label, kernel, tests, total / tests,
            (total - both_even * path) / odd, path, every, only_even
        }
      }' "$file"
  done
done
echo
echo "per test: all instructions of the window function over its tests (partners 2..n-1 of each n)."
echo "odd pairs, both-even: instructions per pair of each kind; even path: instructions run by every"
echo "test + those run only by both-even pairs. Counted by valgrind --tool=callgrind --cache-sim=no"
echo "on $driver; callgrind's files are in $out/. Took $((SECONDS - started)) s."
