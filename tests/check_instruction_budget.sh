#!/usr/bin/env bash
# Instructions and mispredicted branches per coprimality test of the shipped
# program's partner loop, for every width class of the partners below the
# run's bound (the classes that totient-callgrind-window prints), counted by
# valgrind's callgrind and held to the budget of the compiler that made the
# build: tests/instruction-budget/COMPILER-VERSION.txt, the compiler read from
# the build's bench-setting.txt. The counts are exact for given code, so no
# load on the host can change them. A compiler with no budget fails, with the
# command that makes one.
#
#   cmake --workflow --preset release
#   tests/check_instruction_budget.sh [build-dir]             the check (default build/release)
#   tests/check_instruction_budget.sh --update [build-dir]    after a change of the shipped code
#   tests/check_instruction_budget.sh --raise-ceiling CLASSES TIMING-FILE [build-dir]
#     CLASSES: bits, comma-separated (20 or 18,19,20), or all
#
# The ratchet. Each class has a ceiling for each count, which only
# --raise-ceiling raises. A count above its ceiling by more than the
# tolerance fails, before --update and after it alike: --update writes the
# new code's pins and counts, lowers each ceiling that a count fell below, and
# never raises one. --raise-ceiling does what --update does and sets the named
# classes' ceilings to their new counts, writing into the budget a "raised"
# line with the old and new ceilings and the text of TIMING-FILE, which must
# give the timing that justifies the rise (with the processor's cpu family
# and model and the load average): a reviewer reads the rise and its reason
# in the budget's diff. A fall of a count needs no step: fewer instructions
# with more mispredictions (a row too short), or the reverse (a row too
# long), fails on the count that rose.
#
# The tolerances are noise floors, from the counts of one unchanged kernel
# placed at eight other addresses, 16 to 4,112 bytes on (callgrind's branch
# predictor is indexed by address): no class's instructions moved at all;
# mispredictions moved by up to 4.4 % at 12 bits, whose rate is the lowest
# (0.004 a test), and by 0.1 % at most elsewhere. So 0.5 % for instructions
# and 10 %, twice the largest move, for mispredictions. The faults this guard
# exists for raise a count by 3.3 % (instructions, the release build made as
# MinSizeRel) to thousands of per cent (mispredictions, a count that branches
# on the answer); the least rise of mispredictions among them is 54 %.
#
# The code counted is the code shipped. totient-callgrind-window
# (bench/callgrind_window.cpp) runs count_coprime_partners, out of line, for
# the n of each class, and callgrind counts that function alone; the script
# first requires it to be, instruction for instruction, the
# count_coprime_partners of the build's totient-ratio, main there to call it
# on every round of every loop, and the coprimality test to be forced in
# line (totient-forced-inline, the test built with -fno-inline, to hold no
# function of it) and expanded in it (no kernel function left out of line in
# totient-ratio). It then requires that loop's
# count to be the totient for every n counted (totient-callgrind-window
# check): a budget is never written, nor passed, for code whose answers are
# wrong.
#
# The budget also pins the code: the shipped partner loop and main (a digest
# of their instructions), the kernel's assembly statements as the assembler
# made them, with their operands and constraints (from totient-kernel-facts),
# and the table. A changed pin fails until --update; the pins say what
# changed, the ratchet whether it may cost more. A changed operand or
# constraint is a matter of right answers before speed: a constraint that
# lets two operands share a register gives wrong answers only where the
# compiler happens to allocate them so, which the tests and the sanitizer
# build may show and the counts never do.
#
# Each class (width_class in bench/windows.hpp) is sampled over its whole
# range: every n of the narrow classes, and from 12 bits up n spread at an
# odd stride over the class, at least 20 of them, about two million tests a
# class (more for 18 to 20 bits, whose 20 n make more). The classes run in
# pieces, in parallel on every core the script may use (taskset chooses
# them).
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
# shellcheck source=tests/kernel_code.sh
source tests/kernel_code.sh

# Per cent of its ceiling that a count may exceed it by: the noise floors
# (see above).
instruction_tolerance=0.5
mispredict_tolerance=10

usage() {
  echo "usage: $0 [--update | --raise-ceiling CLASSES TIMING-FILE] [build-dir]   (default build/release)" >&2
  exit 2
}
mode=check
raise=
timing_file=
case ${1:-} in
  --update)
    mode=update
    shift
    ;;
  --raise-ceiling)
    [[ $# -ge 3 ]] || usage
    mode=raise
    raise=$2
    timing_file=$3
    shift 3
    ;;
esac
[[ $# -le 1 && ${1:-} != -* ]] || usage
build=${1:-build/release}
program=$build/totient-ratio
driver=$build/totient-callgrind-window
facts_program=$build/totient-kernel-facts
probe=$build/totient-forced-inline
if ! command -v valgrind >/dev/null; then
  echo "valgrind is not installed (Debian: valgrind)"
  exit 1
fi
for file in "$program" "$driver" "$facts_program" "$probe" "$build/bench-setting.txt"; do
  if [[ ! -e $file ]]; then
    echo "$file not found; build it with: cmake --workflow --preset release"
    exit 1
  fi
done
started=$SECONDS

# The budget of the compiler the build was made with.
setting=$(<"$build/bench-setting.txt")
compiler=$(sed -n 's/^compiler: //p' <<<"$setting")
budget=tests/instruction-budget/${compiler// /-}.txt
what_to_time="  for i in 1 2 3 4 5; do taskset -c CORE hyperfine -N -r 1 'bench/lab time-to-line $program 40000' \\
    'bench/lab time-to-line BEFORE/totient-ratio 40000'; done
    (BEFORE: a release build of the code before the change, or for a new compiler one made by a
    compiler that has a budget; the two alternated on one core, five pairs)
  taskset -c CORE tests/check_speed.sh $build"
if [[ ! -f $budget && ! ($mode == raise && $raise == all) ]]; then
  echo "no instruction budget for $compiler, the compiler of $build ($build/bench-setting.txt): $budget"
  echo "is not there. Every compiler a supported release ships has its own, counted on its own build."
  echo "Make one: time the program and the kernel built with it,"
  echo "$what_to_time"
  echo "write the figures, with cpu family, model and load average, into a file, and run"
  echo "  tests/check_instruction_budget.sh --raise-ceiling all TIMING-FILE $build"
  echo "then commit $budget."
  exit 1
fi
if [[ $mode == raise ]]; then
  if [[ ! -s $timing_file ]]; then
    echo "$timing_file: no such file, or empty. A ceiling is raised only with the timing that justifies it."
    exit 1
  fi
  timing=$(<"$timing_file")
  for word in 'cpu family' model load; do
    if ! grep -qi -- "$word" <<<"$timing" || ! grep -q '[0-9]' <<<"$timing"; then
      echo "$timing_file does not name the $word: give the timing figures with the processor's cpu family"
      echo "and model and the load average they were measured at."
      exit 1
    fi
  done
fi

# The coprimality test and its steps are forced in line: the code decides
# where the test goes, not a compiler's limits for inlining. A kernel
# function is a function of the test, by name.
kernel_functions() {
  awk '$2 ~ /^[tTwW]$/ { $1 = $2 = ""; sub(/^ +/, ""); print }' <<<"$1" |
    grep -E '(^|[ :])(is_coprime[a-z_]*|gcd|trailing_zeros|stein_[a-z0-9_]+)(<|\()' || true
}
# The name of each kernel function of a list, once.
function_names() {
  awk 'match($0, /(^|[ :])(is_coprime[a-z_]*|gcd|trailing_zeros|stein_[a-z0-9_]+)[<(]/) {
      name = substr($0, RSTART, RLENGTH); sub(/^[ :]/, "", name); sub(/[<(]$/, "", name); print name
    }' <<<"$1" | sort -u | paste -sd ' '
}
# The test built with -fno-inline, which expands only the forced calls, holds
# out of line each function of it that is not forced, templates and all; but
# the plain C++ step (stein_step_plain), which only constant evaluation and
# the portable build run: there std::is_constant_evaluated is a call, so the
# plain forms stay in.
probe_symbols=$(nm -C --defined-only "$probe")
not_forced=$(kernel_functions "$probe_symbols" | grep -vE '(^|[ :])stein_step_plain\(' || true)
if [[ -n $not_forced ]]; then
  names=$(function_names "$not_forced")
  echo "[[gnu::always_inline]] has gone from $names (src/coprime.hpp):"
  echo "$probe, the test built with no inlining but the forced, holds out of line"
  sed 's/^/  /' <<<"$not_forced"
  echo "The code no longer forces the coprimality test to be expanded in the partner loop, and each"
  echo "compiler's inlining limits now decide where it goes. In $program:"
  program_symbols=$(nm -C --defined-only "$program")
  if [[ -z $(grep -F ' count_coprime_partners(unsigned int)' <<<"$program_symbols" || true) ]]; then
    echo "count_coprime_partners, test and all, expanded in main, where the budget cannot count it apart."
  else
    echo "count_coprime_partners kept out of line as before, which other compilers need not do."
  fi
  echo "Put the attribute back on $names."
  exit 1
fi
# And no function of the kernel may stand on its own in the program.
out_of_line=$(kernel_functions "$(nm -C --defined-only "$program")")
if [[ -n $out_of_line ]]; then
  echo "$program holds the kernel's functions out of line:"
  sed 's/^/  /' <<<"$out_of_line"
  echo "so the coprimality test is no longer expanded in the partner loop, which calls it for every"
  echo "partner. $(function_names "$out_of_line") and the functions it calls are forced in line by"
  echo "[[gnu::always_inline]] (src/coprime.hpp), which the compiler refused here."
  exit 1
fi

# The code counted is the code shipped.
partner_loop=count_coprime_partners\(unsigned\ int\)
shipped=$(function_listing "$program" "$partner_loop" | cut -f5)
counted=$(function_listing "$driver" "$partner_loop" | cut -f5)
main=$(function_listing "$program" main)
if [[ -z $shipped || -z $main ]]; then
  echo "cannot read the partner loop: $program has no $partner_loop$([[ -n $main ]] || echo " or no main")."
  echo "The compiler expanded count_coprime_partners in main, so no loop counted apart can be held"
  echo "to the shipped one."
  exit 1
fi
if [[ $shipped != "$counted" ]]; then
  echo "$driver counts a $partner_loop that is not the shipped one in $program:"
  echo "($(wc -l <<<"$counted") and $(wc -l <<<"$shipped") instructions; the first that differ, counted and shipped)"
  differences=$(diff <(echo "$counted") <(echo "$shipped") || true)
  grep '^[<>]' <<<"$differences" | head -n 6 || true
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
  echo "compiler: $compiler"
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

budget_text=
[[ -f $budget ]] && budget_text=$(<"$budget")
budget_value() {
  sed -n "s/^$1: //p" <<<"$budget_text"
}
changed=$(while IFS= read -r pin; do
  key=${pin%%: *}
  if [[ -n $budget_text && $(budget_value "$key") != "${pin#*: }" ]]; then
    echo "  $key:"
    echo "    budget: $(budget_value "$key")"
    echo "    built:  ${pin#*: }"
  fi
done <<<"$pins")
operands_changed=$(grep -o '^  operands [a-z-]*' <<<"$changed" | sed 's/^  operands //' | paste -sd ' ' || true)
operands_words() {
  echo "The operands or constraints of the kernel's assembly statements changed ($operands_changed):"
  echo "that is a matter of right answers before it is one of speed. A constraint decides which"
  echo "operands may share a register (an early clobber, \"=&r\", keeps an output from sharing one"
  echo "with an input), and a wrong one gives wrong answers only where the compiler happens to"
  echo "allocate the registers so: these counts cannot show it, and this build may answer right."
  echo "Run the tests, and the sanitizer build, whose allocation differs:"
  echo "  cmake --workflow --preset test && cmake --workflow --preset sanitize"
}

# Each class: "bits low high stride", its n from low below high by stride.
classes() {
  echo "$class_list"
}
class_list=$("$driver" classes)

# The answers first: every n counted, its count against the totient. The
# driver exits 0 when all are right, 1 when it printed a "wrong" line for each
# that is not; any other end is a fault of its own, which passes nothing.
wrong=
while read -r bits low high stride; do
  status=0
  answers=$("$driver" check "$low" "$high" "$stride") || status=$?
  others=$(grep -vE '^wrong [0-9]+ [0-9]+ [0-9]+$' <<<"$answers" || true)
  if [[ $status == 1 && -n $answers && -z $others ]]; then
    wrong+=$answers$'\n'
  elif [[ $status != 0 || -n $answers ]]; then
    echo "$driver check $low $high $stride ($bits bits) exited with status $status$(
      [[ -z $answers ]] || echo ", printing:")"
    [[ -z $answers ]] || head -n 5 <<<"$answers" | sed 's/^/  /'
    echo "which is neither all answers right (status 0, no output) nor wrong answers (status 1, a"
    echo "\"wrong N COUNTED TOTIENT\" line for each): no budget is checked or written without its answers."
    exit 1
  fi
done < <(classes)
wrong=${wrong%$'\n'}
if [[ -n $wrong ]]; then
  echo "the shipped partner loop of $build gives wrong answers: $(wc -l <<<"$wrong") of the n counted, such as"
  head -n 5 <<<"$wrong" | awk '{ print "  count_coprime_partners(" $2 ") = " $3 ", but the totient of " $2 " is " $4 }'
  echo "No budget is checked or written for code whose answers are wrong. Run the tests:"
  echo "  cmake --workflow --preset test"
  [[ -z $operands_changed ]] || operands_words
  exit 1
fi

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

# The budget's lines: "bits ..." counts; "ceiling B bits: instructions I, mispredictions M".
budget_counts=$(grep -E '^[0-9]+ ' <<<"$budget_text" || true)
ceilings=$(sed -n 's/^ceiling \([0-9]*\) bits: instructions \([0-9.]*\), mispredictions \([0-9.]*\)$/\1 \2 \3/p' <<<"$budget_text")

# The ratchet: each class's counts against its ceilings, one line a class.
ratchet() {
  awk -v it="$instruction_tolerance" -v mt="$mispredict_tolerance" '
    FILENAME == ARGV[1] { ceil_i[$1] = $2; ceil_m[$1] = $3; next }
    {
      bits = $1
      if (!(bits in ceil_i)) { printf "%2d bits: no ceiling in the budget: over\n", bits; next }
      di = 100 * ($7 - ceil_i[bits]) / ceil_i[bits]
      dm = ceil_m[bits] > 0 ? 100 * ($8 - ceil_m[bits]) / ceil_m[bits] : ($8 > 0 ? 1e9 : 0)
      verdict = ""
      if (di > it) verdict = sprintf("instructions %+.2f %% over the ceiling (tolerance %s %%)", di, it)
      if (dm > mt) verdict = (verdict == "" ? "" : verdict "; ") sprintf("mispredictions %+.1f %% over the ceiling (tolerance %s %%)", dm, mt)
      printf "%2d bits, %4d n of [%6d, %7d): %8.3f instructions a test (%+6.2f %%, ceiling %8.3f), %7.4f mispredicted (%+7.1f %%, ceiling %7.4f)%s\n",
        bits, $5, $2, $3, $7, di, ceil_i[bits], $8, dm, ceil_m[bits], verdict == "" ? "" : ": " verdict
    }' <(echo "$1") <(echo "$counts")
}
# The classes of a ratchet report that rose past a ceiling, comma-separated.
over_classes() {
  awk '/: (no ceiling in the budget: over|.* over the ceiling .*)$/ { print $1 }' <<<"$1" | paste -sd ','
}
# The classes named by --raise-ceiling, one a line.
raised_classes() {
  if [[ $raise == all ]]; then
    cut -d' ' -f1 <<<"$counts"
  else
    tr ',' '\n' <<<"$raise"
  fi
}

if [[ $mode == check ]]; then
  report=$(ratchet "$ceilings")
  over=$(over_classes "$report")
  echo "$budget, for $compiler: the counts of $build against the ceilings"
  echo "$report"
  if [[ -n $over ]]; then
    echo "the partner loop's counts rose past their ceilings at $over bits, in $budget."
    echo "A budget's ceilings are what the kernel may cost: --update never raises them. A rise that"
    echo "timing shows to be worth it is accepted only by raising the ceiling, with that timing:"
    echo "$what_to_time"
    echo "  tests/check_instruction_budget.sh --raise-ceiling $over TIMING-FILE $build"
    [[ -z $changed ]] || { echo "The code changed since the budget was counted:"; echo "$changed"; }
    [[ -z $operands_changed ]] || operands_words
    exit 1
  fi
  if [[ -n $changed ]]; then
    echo "$budget was counted for other code than $build builds:"
    echo "$changed"
    if [[ -n $operands_changed ]]; then
      operands_words
      echo "Its counts are within the ceilings. When both pass, write the budget for it:"
    else
      echo "Its counts are within the ceilings. Write the budget for it (this cannot raise a ceiling):"
    fi
    echo "  tests/check_instruction_budget.sh --update $build"
    exit 1
  fi
  # The code is the one pinned, so counts off the budget's come from the
  # counting: another valgrind, or other n than the budget's.
  off=$(awk -v it="$instruction_tolerance" -v mt="$mispredict_tolerance" '
    FILENAME == ARGV[1] { want[$1] = $0; next }
    {
      if (!($1 in want)) { print "  " $1 " bits: not in the budget"; next }
      split(want[$1], w, " ")
      if (w[2] " " w[3] " " w[4] != $2 " " $3 " " $4) { print "  " $1 " bits: other n than the budget'"'"'s"; next }
      di = 100 * ($7 - w[7]) / w[7]; dm = w[8] > 0 ? 100 * ($8 - w[8]) / w[8] : 0
      if (di > it || di < -it || dm > mt || dm < -mt) printf "  %s bits: %.4f and %.5f against %.4f and %.5f\n", $1, $7, $8, w[7], w[8]
    }' <(echo "$budget_counts") <(echo "$counts"))
  if [[ -n $off ]]; then
    echo "the counts are not the budget's, though the code is the one it pins:"
    echo "$off"
    echo "valgrind ($(valgrind --version)) or the n counted differ from the budget's. Write them:"
    echo "  tests/check_instruction_budget.sh --update $build"
    exit 1
  fi
  echo "the shipped partner loop is the one counted, and every width class is within its ceilings ($((SECONDS - started)) s)"
  exit 0
fi

# --update and --raise-ceiling: the new ceilings, each the lower of the old
# and the count, but the raised classes', which are their counts.
raised=$(raised_classes)
unknown=$(grep -vxF -f <(cut -d' ' -f1 <<<"$counts") <<<"$raised" || true)
if [[ $mode == raise && -n $unknown ]]; then
  echo "no class of $(paste -sd ' ' <<<"$unknown") bits: the classes are $(cut -d' ' -f1 <<<"$counts" | paste -sd ' ')"
  exit 2
fi
new_ceilings=$(awk -v raised="$raised" '
  BEGIN { n = split(raised, r, "\n"); for (i = 1; i <= n; ++i) up[r[i]] = 1 }
  FILENAME == ARGV[1] { ci[$1] = $2; cm[$1] = $3; next }
  {
    i = $7; m = $8
    if (!($1 in up) && ($1 in ci)) { if (ci[$1] + 0 < i + 0) i = ci[$1]; if (cm[$1] + 0 < m + 0) m = cm[$1] }
    if ($1 in up || $1 in ci) print $1, i, m
  }' <(echo "$ceilings") <(echo "$counts"))
if [[ -n $budget_text ]]; then
  echo "the counts of this build against the ceilings they are held to:"
  ratchet "$ceilings"
  echo
fi
history=$(grep -E '^(raised |  \| )' <<<"$budget_text" || true)
if [[ $mode == raise ]]; then
  history=$(
    [[ -z $history ]] || echo "$history"
    # No date: the commit that raises a ceiling is its record.
    awk -v raised="$raised" '
      BEGIN { n = split(raised, r, "\n"); for (i = 1; i <= n; ++i) up[r[i]] = 1 }
      FILENAME == ARGV[1] { old[$1] = "instructions " $2 ", mispredictions " $3; next }
      $1 in up { print "raised " $1 " bits: from " ($1 in old ? old[$1] : "no ceiling") " to instructions " $2 ", mispredictions " $3 ", timed:" }' \
      <(echo "$ceilings") <(echo "$new_ceilings")
    sed 's/^/  | /' <<<"$timing"
  )
fi
cxx_version=$("$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")" --version)
{
  echo "# Instructions and mispredicted branches (callgrind --branch-sim=yes) per coprimality test"
  echo "# of the shipped partner loop built by $compiler, by the width of n, over n from first below"
  echo "# last by stride; checked by tests/check_instruction_budget.sh, with the code it was counted"
  echo "# for. After a change of that code: cmake --workflow --preset release &&"
  echo "#   tests/check_instruction_budget.sh --update"
  echo "# which cannot raise a ceiling; only --raise-ceiling CLASSES TIMING-FILE does, and writes"
  echo "# the timing below, under \"raised\"."
  echo "# Counted with: ${cxx_version%%$'\n'*} ($(sed -n 's/^setting: //p' <<<"$setting"))"
  echo "$pins"
  echo "# bits first last stride values tests instructions mispredictions"
  echo "$counts"
  echo "# The most each class may count a test, within ${instruction_tolerance} % (instructions) and ${mispredict_tolerance} % (mispredictions)."
  awk '{ printf "ceiling %s bits: instructions %s, mispredictions %s\n", $1, $2, $3 }' <<<"$new_ceilings"
  [[ -z $history ]] || echo "$history"
} >"$budget.new"
mv "$budget.new" "$budget"
echo "wrote $budget from $driver in $((SECONDS - started)) s:"
cat "$budget"
echo
budget_text=$(<"$budget")
ceilings=$(sed -n 's/^ceiling \([0-9]*\) bits: instructions \([0-9.]*\), mispredictions \([0-9.]*\)$/\1 \2 \3/p' <<<"$budget_text")
over=$(over_classes "$(ratchet "$ceilings")")
if [[ -n $over ]]; then
  echo "but the counts rose past their ceilings at $over bits (above): the check fails on them"
  echo "until this change is undone, or timing shows the rise is worth it and the ceiling is raised:"
  echo "$what_to_time"
  echo "  tests/check_instruction_budget.sh --raise-ceiling $over TIMING-FILE $build"
  [[ -z $operands_changed ]] || operands_words
  exit 1
fi
if [[ -n $operands_changed ]]; then
  operands_words
  echo "Then time what changed, and give the figures (with the processor and the load) in the"
  echo "commit message:"
else
  echo "The budget holds for this code now, whose answers are right for every n counted: before"
  echo "committing it, time what changed, and give the figures (with the processor and the load)"
  echo "in the commit message:"
fi
echo "$what_to_time"
