#!/usr/bin/env bash
# Instructions and mispredicted branches per coprimality test of the
# program's kernel, for every width class of the partners below one million
# (n of 8 to 20 bits), counted by valgrind's callgrind and held against
# tests/instruction-budget.txt. The counts are exact for a given binary, so no
# load on the host can change them. A count off its budget by more than the
# file's tolerance fails, either way: fewer instructions can be a slower
# kernel (more pairs left to the loop, whose exit is mispredicted), and more
# mispredictions are one.
#
#   cmake --workflow --preset release
#   tests/check_instruction_budget.sh [--update] [build-dir]   (default build/release)
#
# Each class is a window of n at the top of its widths, [first, last), with
# about two million tests (every n of the narrow classes), run by
# totient-callgrind-window (bench/callgrind_window.cpp), whose window function
# alone is counted. The budget holds for the compiler and setting it names;
# another compiler or setting fails until the budget is regenerated for it.
# The budget also holds the step's instructions as src/coprime.hpp writes
# them, which the counts cannot tell apart (a condition code), and fails when
# the header's differ. --update writes the budget from this build and header:
# after a retune, commit it with the table or step it follows.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."

update=false
if [[ ${1:-} == --update ]]; then
  update=true
  shift
fi
build=${1:-build/release}
budget=tests/instruction-budget.txt
driver=$build/totient-callgrind-window
if ! command -v valgrind >/dev/null; then
  echo "valgrind is not installed (Debian: valgrind)"
  exit 1
fi
if [[ ! -x $driver ]]; then
  echo "$driver not found; build it with: cmake --workflow --preset release"
  exit 1
fi

cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}
compiler="$("$(cache_value CMAKE_CXX_COMPILER)" --version | head -n 1)"
build_type=$(cache_value CMAKE_BUILD_TYPE)
type_flags=$(cache_value "CMAKE_CXX_FLAGS_${build_type^^}")
setting="$build_type, CMAKE_CXX_FLAGS '$(cache_value CMAKE_CXX_FLAGS)', CMAKE_CXX_FLAGS_${build_type^^} '$type_flags'"
# The step's instructions as src/coprime.hpp writes them, on one line: the
# counts cannot tell one condition code from another (cmovb from cmovbe), so
# the budget holds for the step it was counted with, and a changed step needs
# it counted, and timed, again.
step=$(awk '/^#define TOTIENT_STEIN_STEP_ASM_WITH/ { inside = 1; next }
  inside && /^ *(count )?"/ { line = $0; sub(/^ *count "/, "tzcnt", line); sub(/^ *"/, "", line); sub(/\\n.*|".*/, "", line); steps = steps sep line; sep = "; " }
  inside && !/\\$/ { print steps; exit }' src/coprime.hpp)
if [[ -z $step ]]; then
  echo "cannot read the step's instructions from src/coprime.hpp"
  exit 1
fi

# bits first last tests instructions-per-test mispredictions-per-test
measure() {
  local out
  out=$(mktemp -d)
  trap 'rm -rf "$out"' RETURN
  for ((bits = 8; bits <= 20; ++bits)); do
    local last=$((1 << bits))
    ((last > 1000000)) && last=1000000
    local first=$((last - 2000000 / last))
    ((first < 1 << (bits - 1))) && first=$((1 << (bits - 1)))
    local line tests
    # A kernel that never finishes would hang valgrind: the tests catch that
    # fault, and this limit ends the count if it runs first.
    line=$(timeout 120 valgrind --tool=callgrind --cache-sim=no --branch-sim=yes --toggle-collect='*window_program*' \
      --callgrind-out-file="$out/$bits.out" "$driver" program "$first" "$last" 2>"$out/$bits.log") || {
      echo "valgrind failed on $bits bits, [$first, $last):" >&2
      tail -n 5 "$out/$bits.log" >&2
      return 1
    }
    read -r _ tests _ <<<"$line"
    # events: Ir Bc Bcm Bi Bim; summary: the totals, trailing zeros left out.
    awk -v bits="$bits" -v first="$first" -v last="$last" -v tests="$tests" '
      /^events:/ { for (i = 2; i <= NF; ++i) column[$i] = i }
      /^summary:/ { ir = $column["Ir"]; bcm = $column["Bcm"] + 0; bim = $(column["Bim"]) + 0 }
      END {
        if (ir == "" || tests == 0) { print "no count for " bits " bits" > "/dev/stderr"; exit 1 }
        printf "%d %d %d %d %.4f %.5f\n", bits, first, last, tests, ir / tests, (bcm + bim) / tests
      }' "$out/$bits.out"
  done
}

budget_value() {
  sed -n "s/^$1: //p" "$budget"
}
if ! $update; then
  if [[ $(budget_value step) != "$step" ]]; then
    echo "$budget holds for the step"
    echo "  $(budget_value step)"
    echo "but src/coprime.hpp now writes"
    echo "  $step"
    echo "A changed step must be timed (tests/check_speed.sh, bench/) and its budget regenerated:"
    echo "  tests/check_instruction_budget.sh --update $build"
    exit 1
  fi
  if [[ $(budget_value compiler) != "$compiler" || $(budget_value setting) != "$setting" ]]; then
    echo "$budget holds for"
    echo "  $(budget_value compiler); $(budget_value setting)"
    echo "but $driver was built by"
    echo "  $compiler; $setting"
    echo "Regenerate it for this compiler: tests/check_instruction_budget.sh --update $build"
    exit 1
  fi
fi

started=$SECONDS
counts=$(measure)

if $update; then
  {
    echo "# Instructions and mispredicted branches (callgrind --branch-sim=yes) per coprimality test"
    echo "# of the program's kernel, by the width of n, over the window [first, last) of n."
    echo "# Checked by tests/check_instruction_budget.sh; after a retune or for another compiler,"
    echo "# regenerate it with:"
    echo "#   cmake --workflow --preset release && tests/check_instruction_budget.sh --update"
    echo "compiler: $compiler"
    echo "setting: $setting"
    echo "step: $step"
    echo "tolerance: instructions 0.5 %, mispredictions 5 %"
    echo "# bits first last tests instructions mispredictions"
    echo "$counts"
  } >"$budget"
  echo "wrote $budget from $driver in $((SECONDS - started)) s:"
  cat "$budget"
  exit 0
fi

read -r _ instruction_tolerance _ _ mispredict_tolerance _ <<<"$(budget_value tolerance)"

awk -v it="$instruction_tolerance" -v mt="$mispredict_tolerance" '
  NR == FNR { if ($1 ~ /^[0-9]+$/) { want_i[$1] = $5; want_m[$1] = $6; window[$1] = $2 " " $3 } next }
  {
    bits = $1; verdict = "ok"
    if (!(bits in want_i) || window[bits] != $2 " " $3) { verdict = "no budget for this window"; bad = 1 }
    else {
      di = 100 * ($5 - want_i[bits]) / want_i[bits]
      dm = want_m[bits] > 0 ? 100 * ($6 - want_m[bits]) / want_m[bits] : ($6 > 0 ? 100 : 0)
      if (di > it || di < -it) { verdict = sprintf("instructions off by %+.2f %% (tolerance %s %%)", di, it); bad = 1 }
      if (dm > mt || dm < -mt) {
        verdict = (verdict == "ok" ? "" : verdict "; ") sprintf("mispredictions off by %+.1f %% (tolerance %s %%)", dm, mt)
        bad = 1
      }
    }
    printf "%2d bits [%6d, %7d): %8.3f instructions a test (budget %8.3f), %7.4f mispredicted (budget %7.4f): %s\n",
      bits, $2, $3, $5, want_i[bits], $6, want_m[bits], verdict
    seen[bits] = 1
  }
  END {
    for (bits in want_i) if (!(bits in seen)) { printf "%2d bits: in the budget, not counted\n", bits; bad = 1 }
    exit bad
  }' "$budget" <(echo "$counts") || {
  echo "the kernel's counts are off their budget in $budget (counted in $((SECONDS - started)) s)."
  echo "If the change is meant (a retune, a new kernel), regenerate the budget in the same commit:"
  echo "  tests/check_instruction_budget.sh --update $build"
  exit 1
}
echo "every width class within its budget ($((SECONDS - started)) s)"
