#!/usr/bin/env bash
# The timing gate: the program's kernel, timed in one process against the
# previous kernel (bench/previous_coprime.hpp) over every width class of a
# complete run weighted by its tests, must take no more than 1 / MARGIN of
# its time (totient-speed-gate, tests/speed_gate.cpp, says how). The margin is
# one for every processor, read from tests/speed-gate-margin.txt, which also
# holds the measurements on a loaded host that chose it.
#
#   cmake --workflow --preset test
#   tests/check_speed.sh [build-dir]   (default build/test; about ten seconds)
#
# It catches what the counts cannot see, such as a slower condition code in
# the step, and losses of several per cent spread over the run; a smaller loss
# confined to one width class is below what any timing on a busy host can
# tell, and the instruction budget (check_instruction_budget.sh), which counts
# each class, is the guard for it.
set -euo pipefail
if (($# > 1)) || [[ ${1:-} == -* ]]; then
  sed -n '2,/^set -e/p' "$0" | sed '$d'
  exit 2
fi
build=${1:-build/test}
here=$(dirname "$0")
gate=$build/tests/totient-speed-gate
if [[ ! -x $gate ]]; then
  echo "$gate not found; build it with: cmake --workflow --preset test"
  exit 1
fi
margin_file=$here/speed-gate-margin.txt
margin=$(sed -n 's/^margin: *//p' "$margin_file")
if [[ ! $margin =~ ^[0-9]+(\.[0-9]+)?$ ]]; then
  echo "$margin_file has no line 'margin: NUMBER'"
  exit 1
fi
# shellcheck source=bench/processor.sh
source "$here/../bench/processor.sh"
print_processor
echo "margin: $margin ($margin_file)"
# A kernel that never finishes would hang the gate: the tests catch that
# fault, and this limit ends the gate if it runs first.
timeout 120 "$gate" "$margin"
