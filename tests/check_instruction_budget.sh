#!/usr/bin/env bash
# Instructions and mispredicted branches per coprimality test of the shipped
# program's partner loop, for every width class of the partners below one
# million (n of 8 to 20 bits), counted by valgrind's callgrind and held
# against tests/instruction-budget.txt. The counts are exact for given code,
# so no load on the host can change them. A count off its budget by more than
# the file's tolerance fails, either way: fewer instructions can be a slower
# kernel (more pairs left to the loop, whose exit is mispredicted), and more
# mispredictions are one.
#
#   cmake --workflow --preset release
#   tests/check_instruction_budget.sh [--update] [build-dir]   (default build/release)
#
# The code counted is the code shipped. totient-callgrind-window
# (bench/callgrind_window.cpp) runs count_coprime_partners, out of line, for
# the n of each class, and callgrind counts that function alone; the script
# first requires it to be, instruction for instruction, the
# count_coprime_partners of the build's totient-ratio, and main there to call
# it on every round of every loop (no loop of main goes round without it). A
# compiler that expands the partner loop in main leaves nothing to hold to
# the count, and the script says so.
#
# The budget also pins the code: the shipped partner loop and main (a digest
# of their instructions), the kernel's assembly statements as the assembler
# made them, with their operands and constraints (from totient-kernel-facts),
# and the table. The counts cannot tell one condition code from another
# (cmovb from cmovbe), so any change of the shipped loop's or main's
# instructions fails, whatever changed them (src/, the target, its flags, the
# compiler), until the budget is regenerated; a change that leaves them as
# they are passes, whatever the text of the setting. A changed build fails
# before any count (a kernel that never ends would hang the count);
# --update then shows how far its counts moved.
#
# Each class is sampled over its whole range: every n of the narrow classes,
# and from 12 bits up n spread at an odd stride over the class, at least 20
# of them, about two million tests a class (more for 18 to 20 bits, whose 20
# n make more). The classes run in pieces, in parallel on every core the
# script may use (taskset chooses them).
#
# --update writes the budget from this build, after showing its counts
# against the budget they replace: after a retune or any change of the
# shipped code, time the kernel as it then prints, and commit the budget with
# the change it follows and the times.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
# shellcheck source=tests/kernel_code.sh
source tests/kernel_code.sh

usage() {
  echo "usage: $0 [--update] [build-dir]   (default build/release)" >&2
  exit 2
}
update=false
if [[ ${1:-} == --update ]]; then
  update=true
  shift
fi
[[ $# -le 1 && ${1:-} != -* ]] || usage
build=${1:-build/release}
budget=tests/instruction-budget.txt
program=$build/totient-ratio
driver=$build/totient-callgrind-window
facts_program=$build/totient-kernel-facts
if ! command -v valgrind >/dev/null; then
  echo "valgrind is not installed (Debian: valgrind)"
  exit 1
fi
for file in "$program" "$driver" "$facts_program"; do
  if [[ ! -x $file ]]; then
    echo "$file not found; build it with: cmake --workflow --preset release"
    exit 1
  fi
done
started=$SECONDS

# The code counted is the code shipped.
partner_loop=count_coprime_partners\(unsigned\ int\)
shipped=$(function_listing "$program" "$partner_loop" | cut -f5)
counted=$(function_listing "$driver" "$partner_loop" | cut -f5)
main=$(function_listing "$program" main)
if [[ -z $shipped || -z $main ]]; then
  echo "cannot read the partner loop: $program has no $partner_loop$([[ -n $main ]] || echo " or no main")."
  echo "Its partner loop is in main (expanded there by the compiler, or written there), so no loop"
  echo "counted apart can be held to the shipped one."
  exit 1
fi
if [[ $shipped != "$counted" ]]; then
  echo "$driver counts a $partner_loop that is not the shipped one in $program:"
  echo "($(wc -l <<<"$counted") and $(wc -l <<<"$shipped") instructions; the first that differ, counted and shipped)"
  diff <(echo "$counted") <(echo "$shipped") | grep -m 6 '^[<>]' || true
  echo "Both must be built alike: a flag or setting given to one target only makes them differ."
  exit 1
fi
# Every cycle of main's control flow, with calls of the partner loop taken
# out, would be a round of a loop that skips it.
main_loops=$(awk -F'\t' -v callee="<$partner_loop>" '
  { ++count; address[count] = $1; line[$1] = count; mnemonic[count] = $2; target[count] = $4; text[count] = $5 }
  END {
    for (i = 1; i <= count; ++i) {
      m = mnemonic[i]; sub(/^.* /, "", m)
      if (m == "call" && text[i] == "call " callee) { ++calls; continue }
      edges[i] = ""
      if (m ~ /^j/ && target[i] != "" && (target[i] in line)) edges[i] = line[target[i]]
      if (m !~ /^(jmp|ret|ud2|hlt)$/ && i < count) edges[i] = edges[i] " " (i + 1)
    }
    if (!calls) { print "main never calls " callee; exit }
    # Depth-first search; state 1 on the path, 2 done.
    for (s = 1; s <= count; ++s) {
      if (state[s] || !(s in edges)) continue
      depth = 1; stack[1] = s; state[s] = 1; next_edge[1] = 1
      while (depth) {
        v = stack[depth]; n = split(edges[v], out, " ")
        if (next_edge[depth] > n) { state[v] = 2; --depth; continue }
        u = out[next_edge[depth]++] + 0
        if (!(u in edges)) continue
        if (state[u] == 1) { print "main loops at 0x" address[u] " without calling " callee; exit }
        if (!state[u]) { stack[++depth] = u; state[u] = 1; next_edge[depth] = 1 }
      }
    }
  }' <<<"$main")
if [[ -n $main_loops ]]; then
  echo "$main_loops:"
  echo "the partner loop that the budget counts is not the one that every n of $program runs."
  exit 1
fi

# What the budget pins, one "key: value" a line.
digest() {
  echo "$(wc -l <<<"$1") instructions, sha256 $(sha256sum <<<"$1" | cut -d' ' -f1)"
}
facts=$("$facts_program")
if [[ $(fact "$facts" assembly-step) != yes ]]; then
  echo "$facts_program says this build has no assembly step: the budget is for the release build's"
  exit 1
fi
pins=$(
  echo "partner loop: $(digest "$shipped")"
  echo "main: $(digest "$(cut -f5 <<<"$main")")"
  for statement in trailing-zeros step zeroed-step; do
    text=$(statement_instructions "$facts_program" "$facts" "$statement" | paste -sd ';' | sed 's/;/; /g')
    if [[ -z $text ]]; then
      echo "cannot read the statement $statement from $facts_program" >&2
      exit 1
    fi
    echo "statement $statement: $text"
    echo "operands $statement: $(awk -v name="$statement" '$1 == "operands" && $2 == name { sub(/^[^ ]+ [^ ]+ /, ""); print }' <<<"$facts")"
  done
  echo "table: $(fact "$facts" row | tr ' ' ':' | paste -sd ' ')"
)

budget_value() {
  sed -n "s/^$1: //p" "$budget"
}
if ! $update; then
  changed=$(while IFS= read -r pin; do
    key=${pin%%: *}
    if [[ $(budget_value "$key") != "${pin#*: }" ]]; then
      echo "  $key:"
      echo "    budget: $(budget_value "$key")"
      echo "    built:  ${pin#*: }"
    fi
  done <<<"$pins")
  if [[ -n $changed ]]; then
    echo "$budget was counted for other code than $build builds:"
    echo "$changed"
    echo "A change of the shipped code must be timed and its budget regenerated; this shows its"
    echo "counts against the budget's, then writes them:"
    echo "  tests/check_instruction_budget.sh --update $build"
    exit 1
  fi
fi

# Each class: "bits low high stride", its n from low below high by stride.
classes() {
  local bits
  for ((bits = 8; bits <= 20; ++bits)); do
    local low=$((1 << (bits - 1))) high=$((1 << bits))
    ((high > 1000000)) && high=1000000
    local tests=$(((high - low) * (high + low - 5) / 2))
    local stride=$(((tests + 1999999) / 2000000))
    ((stride > (high - low) / 20)) && stride=$(((high - low) / 20))
    ((stride > 1 && stride % 2 == 0)) && stride=$((stride - 1))
    echo "$bits $low $high $stride"
  done
}

# The pieces that valgrind runs, "bits low high stride first last", first
# and last bounding some n of the class's progression: about four million
# tests a piece at most, so that the wide classes share out over the cores,
# and the same pieces whatever the cores (the simulated branch predictor
# starts afresh in each).
pieces() {
  local share=4000000
  local bits low high stride first
  while read -r bits low high stride; do
    local per_piece=$((share / ((high + low) / 2) + 1))
    for ((first = low; first < high; first += per_piece * stride)); do
      local last=$((first + per_piece * stride))
      ((last > high)) && last=$high
      echo "$bits $low $high $stride $first $last"
    done
  done < <(classes)
}

# bits first last stride values tests instructions-per-test mispredictions-per-test
measure() {
  local out
  out=$(mktemp -d)
  trap 'rm -rf "$out"' RETURN
  local jobs running=0 piece=0
  jobs=$(nproc)
  while read -r bits low high stride first last; do
    piece=$((piece + 1))
    (
      # A kernel that never finishes would hang valgrind: the tests catch
      # that fault, and this limit ends the count if it runs first.
      line=$(timeout 120 valgrind --tool=callgrind --cache-sim=no --branch-sim=yes --toggle-collect="$partner_loop" \
        --callgrind-out-file="$out/$piece.out" "$driver" program "$first" "$last" "$stride" 2>"$out/$piece.log") &&
        # events: Ir Bc Bcm Bi Bim; summary: the totals, trailing zeros left out.
        awk -v piece="$bits $low $high $stride $first $last" -v line="$line" '
          /^events:/ { for (i = 2; i <= NF; ++i) column[$i] = i }
          /^summary:/ { ir = $column["Ir"]; bcm = $column["Bcm"] + 0; bim = $(column["Bim"]) + 0 }
          END { split(line, word, " "); if (ir != "" && word[2] > 0) print piece, word[2], ir, bcm + bim }' \
          "$out/$piece.out" >"$out/$piece.count"
    ) &
    running=$((running + 1))
    if ((running >= jobs)); then
      wait -n || true
      running=$((running - 1))
    fi
  done < <(pieces)
  wait
  local i
  for ((i = 1; i <= piece; ++i)); do
    if [[ ! -s $out/$i.count ]]; then
      echo "valgrind failed on $(pieces | sed -n "${i}p" | awk '{ print $1 " bits, n from " $5 " below " $6 " by " $4 }'):" >&2
      tail -n 5 "$out/$i.log" >&2
      return 1
    fi
  done
  cat "$out"/*.count | sort -n -k1,1 -k5,5 | awk '
    function flush() { if (bits != "") printf "%d %d %d %d %d %d %.4f %.5f\n", bits, low, high, stride, values, tests, ir / tests, missed / tests }
    $1 != bits { flush(); bits = $1; low = $2; high = $3; stride = $4; values = tests = ir = missed = 0 }
    { values += int(($6 - $5 + $4 - 1) / $4); tests += $7; ir += $8; missed += $9 }
    END { flush() }'
}

counts=$(measure)

# The counts against the budget's, one line a class; fails when one is off
# by more than the tolerance, either way.
compare() {
  local instruction_tolerance mispredict_tolerance
  read -r _ instruction_tolerance _ _ mispredict_tolerance _ <<<"$(budget_value tolerance)"
  awk -v it="$instruction_tolerance" -v mt="$mispredict_tolerance" '
    NR == FNR { if ($1 ~ /^[0-9]+$/) { want_i[$1] = $7; want_m[$1] = $8; window[$1] = $2 " " $3 " " $4 } next }
    {
      bits = $1; verdict = "ok"
      if (!(bits in want_i) || window[bits] != $2 " " $3 " " $4) { verdict = "no budget for these n"; bad = 1 }
      else {
        di = 100 * ($7 - want_i[bits]) / want_i[bits]
        dm = want_m[bits] > 0 ? 100 * ($8 - want_m[bits]) / want_m[bits] : ($8 > 0 ? 100 : 0)
        if (di > it || di < -it) { verdict = sprintf("instructions off by %+.2f %% (tolerance %s %%)", di, it); bad = 1 }
        if (dm > mt || dm < -mt) {
          verdict = (verdict == "ok" ? "" : verdict "; ") sprintf("mispredictions off by %+.1f %% (tolerance %s %%)", dm, mt)
          bad = 1
        }
      }
      printf "%2d bits, %3d n of [%6d, %7d): %8.3f instructions a test (budget %8.3f), %7.4f mispredicted (budget %7.4f): %s\n",
        bits, $5, $2, $3, $7, want_i[bits], $8, want_m[bits], verdict
      seen[bits] = 1
    }
    END {
      for (bits in want_i) if (!(bits in seen)) { printf "%2d bits: in the budget, not counted\n", bits; bad = 1 }
      exit bad
    }' "$budget" <(echo "$counts")
}

if $update; then
  if [[ -f $budget ]]; then
    echo "the counts of this build against the budget they replace:"
    compare || true
    echo
  fi
  compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
  {
    echo "# Instructions and mispredicted branches (callgrind --branch-sim=yes) per coprimality test"
    echo "# of the shipped partner loop, by the width of n, over n from first below last by stride."
    echo "# Checked by tests/check_instruction_budget.sh, with the code it was counted for (the"
    echo "# shipped partner loop's and main's instructions, the kernel's statements as assembled, the"
    echo "# table); after a change of any of them, time the kernel and regenerate it with:"
    echo "#   cmake --workflow --preset release && tests/check_instruction_budget.sh --update"
    echo "# Counted with: $("$compiler" --version | head -n 1)"
    echo "$pins"
    echo "tolerance: instructions 0.5 %, mispredictions 5 %"
    echo "# bits first last stride values tests instructions mispredictions"
    echo "$counts"
  } >"$budget"
  echo "wrote $budget from $driver in $((SECONDS - started)) s:"
  cat "$budget"
  echo
  echo "The budget holds for this code now: before committing it, time what changed, and give"
  echo "the figures (with the processor and the load) in the commit message:"
  echo "  cmake --workflow --preset test && taskset -c CORE tests/check_speed.sh build/test"
  echo "  taskset -c CORE hyperfine -N -w 1 -r 5 'bench/time-to-line.sh $program 40000'"
  exit 0
fi

# The code is the one pinned, so counts off their budget come from the
# counting: another valgrind, or other n than the budget's.
if ! compare; then
  echo "the partner loop's counts are off their budget in $budget (counted in $((SECONDS - started)) s),"
  echo "though its code is the one the budget pins: valgrind ($(valgrind --version)) or the n counted"
  echo "differ from the budget's. Regenerate it: tests/check_instruction_budget.sh --update $build"
  exit 1
fi
echo "the shipped partner loop is the one counted, and every width class is within its budget ($((SECONDS - started)) s)"
