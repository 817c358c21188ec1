#!/usr/bin/env bash
# The shipped partner loop, as it runs, tests every partner 2 ... n - 1 of n
# once: for n of every width class of the partners below one million (8 to 20
# bits), the loop goes round n - 2 times, and its tests of the pairs that are
# not both even (the others are answered at once, with no step) reach the
# width tests n - 2 times for odd n and (n - 2) / 2 times for even n. A loop
# that tests half the partners and doubles the count, that skips the even
# partners of an even n, or that goes round n - 2 times but tests fewer pairs,
# prints the same answers faster; here it fails, with the n and the counts.
#
#   cmake --workflow --preset release
#   tests/check_every_pair.sh [build-dir]   (default build/release)
#
# The counts are callgrind's (valgrind), exact and the same on any load, of
# each instruction of count_coprime_partners in totient-callgrind-window
# (bench/callgrind_window.cpp), which must be, instruction for instruction,
# the count_coprime_partners of the build's totient-ratio. Each call is a
# profile of its own (--dump-after), so each n is counted alone.
#
# What is counted is read from the function's control flow in objdump's
# listing, whatever the compiler's layout: its loops are the targets of its
# back edges (a jump to an instruction that every path from the entry to the
# jump passes), and the flow must have no other cycle. The width tests are
# the comparisons with the bounds between the prefix table's rows (read from
# totient-kernel-facts), and a test begins them at one that no other leads to
# (as tests/speed/partner_loop.py follows them). The partner loop is the
# innermost loop around those first width tests; a round of it begins at its
# head, or, where the head only tests whether to leave, at the instruction
# the head goes on to. A compiler that tests two partners a round (an
# unrolled partner loop) fails here, and says how often the loop went round.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
# shellcheck source=tests/kernel_code.sh
source tests/kernel_code.sh

usage() {
  echo "usage: $0 [build-dir]   (default build/release)" >&2
  exit 2
}
[[ $# -le 1 && ${1:-} != -* ]] || usage
build=${1:-build/release}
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

partner_loop=count_coprime_partners\(unsigned\ int\)
listing=$(function_listing "$driver" "$partner_loop")
shipped=$(function_listing "$program" "$partner_loop" | cut -f5)
for built in "$program:$shipped" "$driver:$listing"; do
  if [[ -z ${built#*:} ]]; then
    echo "${built%%:*} has no $partner_loop: its partner loop is expanded where it is called,"
    echo "where no count of one n can be taken apart from the others."
    exit 1
  fi
done
if [[ $shipped != "$(cut -f5 <<<"$listing")" ]]; then
  echo "$driver runs a $partner_loop that is not the shipped one in $program;"
  echo "both must be built alike (the first instructions that differ, counted and shipped):"
  differences=$(diff <(cut -f5 <<<"$listing") <(echo "$shipped") || true)
  awk '/^[<>]/ && ++shown <= 6' <<<"$differences"
  exit 1
fi

# The bounds between the table's rows: 2^(w-1) where a row's width_below is
# w, but the last row's, which covers 32 bits.
bounds=$("$facts_program" | awk '$1 == "row" { if (last != "") printf "%.0f\n", 2 ^ (last - 1); last = $2 }')
if [[ -z $bounds ]]; then
  echo "cannot read the prefix table's rows from $facts_program"
  exit 1
fi

# From the listing, one line for each place counted:
#   round ADDRESS   where a round of the partner loop begins
#   test ADDRESS    a first width test
# or one line "unreadable REASON".
places=$(awk -F'\t' -v bounds="$bounds" '
  function hex(text,   value, i) {
    sub(/^0x/, "", text); value = 0
    for (i = 1; i <= length(text); ++i) value = value * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
    return value
  }
  function key(x) { return sprintf("%.0f", x) }
  function base(m) { sub(/^.* /, "", m); return m }
  function conditional(i,   m) { m = base(mnemonic[i]); return m ~ /^j/ && m != "jmp" || m ~ /^loop/ }
  function edge(from, to) { succ[from, ++succs[from]] = to; pred[to, ++preds[to]] = from }
  # The width test that the path from i meets before any other conditional
  # jump, or 0.
  function next_width_test(i,   jumps) {
    for (jumps = 0; i && jumps < 1000; ++jumps) {
      if (i in bound_of) return i
      if (conditional(i)) return 0
      i = base(mnemonic[i]) == "jmp" ? line[target[i]] : i + 1
    }
    return 0
  }
  function dominates(d, i) {
    while (i != d && i != 1) i = idom[i]
    return i == d
  }
  function intersect(a, b) {
    while (a != b) {
      while (order[a] > order[b]) a = idom[a]
      while (order[b] > order[a]) b = idom[b]
    }
    return a
  }
  BEGIN {
    n = split(bounds, bound, "\n")
    for (k = 1; k <= n; ++k) { is_bound[key(bound[k])] = 1; is_bound[key(bound[k] - 1)] = 1 }
  }
  {
    ++count; address[count] = $1; line[$1] = count; mnemonic[count] = $2; target[count] = $4
    if ($2 == "cmp" && $3 ~ /^\$0x[0-9a-f]+,%[a-z0-9]+$/ && key(hex(substr($3, 2, index($3, ",") - 2))) in is_bound)
      bound_of[count] = 1
  }
  END {
    if (!count) { print "unreadable it has no instructions"; exit }
    for (i = 1; i <= count; ++i) {
      m = base(mnemonic[i])
      if (m ~ /^j/ || m ~ /^loop/) {
        if (target[i] == "") {
          if (m == "jmp") { print "unreadable an indirect jump at 0x" address[i]; exit }
          print "unreadable a conditional jump out of the function at 0x" address[i]; exit
        }
        # A jump out of the function (a tail call) ends the path.
        if (target[i] in line) edge(i, line[target[i]])
      }
      if (m !~ /^(jmp|ret|retq|ud2|hlt)$/ && i < count) edge(i, i + 1)
    }
    # Depth-first from the entry: the reverse postorder, and every edge to an
    # instruction on the path, which must be a back edge (its target
    # dominates it) for the flow to have no cycle that bypasses a loop head.
    depth = 1; stack[1] = 1; on_path[1] = 1; seen[1] = 1; next_succ[1] = 1; numbered = 0
    while (depth) {
      v = stack[depth]
      if (next_succ[depth] > succs[v]) { post[++numbered] = v; on_path[v] = 0; --depth; continue }
      u = succ[v, next_succ[depth]++]
      if (on_path[u]) { retreating[++retreats] = v SUBSEP u; continue }
      if (!seen[u]) { seen[u] = 1; stack[++depth] = u; on_path[u] = 1; next_succ[depth] = 1 }
    }
    for (k = 1; k <= numbered; ++k) order[post[k]] = numbered - k + 1
    # Dominators (Cooper, Harvey and Kennedy), in reverse postorder.
    idom[1] = 1
    do {
      changed = 0
      for (k = numbered - 1; k >= 1; --k) {
        v = post[k]; new = 0
        for (p = 1; p <= preds[v]; ++p) {
          q = pred[v, p]
          if (!(q in idom)) continue
          new = new ? intersect(q, new) : q
        }
        if (idom[v] != new) { idom[v] = new; changed = 1 }
      }
    } while (changed)
    for (r = 1; r <= retreats; ++r) {
      split(retreating[r], e, SUBSEP)
      if (!dominates(e[2], e[1])) { print "unreadable its flow has a cycle with no head, through 0x" address[e[2]] " from 0x" address[e[1]]; exit }
      head = e[2]; is_head[head] = 1
      # The loop: the head and whatever reaches the back edge without it.
      in_loop[head, head] = 1
      if (!in_loop[head, e[1]]) { in_loop[head, e[1]] = 1; work[++works] = e[1] }
      while (works) {
        v = work[works--]
        for (p = 1; p <= preds[v]; ++p) {
          q = pred[v, p]
          if ((q in seen) && !in_loop[head, q]) { in_loop[head, q] = 1; work[++works] = q }
        }
      }
    }
    for (h in is_head) for (i = 1; i <= count; ++i) if (in_loop[h, i]) ++size[h]
    # The first width tests: those no other width test leads to.
    for (i in bound_of) {
      for (j = i + 1; j <= count && !conditional(j); ++j) {}
      if (j > count) continue
      if (target[j] in line) led[next_width_test(line[target[j]])] = 1
      led[next_width_test(j + 1)] = 1
    }
    for (i = 1; i <= count; ++i) if ((i in bound_of) && !(i in led) && (i in seen)) first_test[i] = 1
    if (!length(first_test)) { print "unreadable it compares with no bound between the prefix table'"'"'s rows"; exit }
    for (t in first_test) {
      partner = 0
      for (h in is_head) if (in_loop[h, t] && (!partner || size[h] < size[partner])) partner = h
      if (!partner) { print "unreadable the width test at 0x" address[t] " is in no loop"; exit }
      partner_head[partner] = 1
      print "test", address[t]
    }
    for (h in partner_head) {
      h += 0
      # Where the head only tests whether to leave, a round begins where it
      # goes on: the straight code from the head, if it ends in a conditional
      # jump with one way out of the loop, and the other way is reached from
      # nowhere else.
      begins = h
      for (i = h; i <= count && !conditional(i) && base(mnemonic[i]) != "jmp" && (i == h || preds[i] == 1); ++i) {}
      if (i <= count && conditional(i) && (i == h || preds[i] == 1)) {
        stay = 0; leave = 0
        for (s = 1; s <= succs[i]; ++s) if (in_loop[h, succ[i, s]]) stay = succ[i, s]; else leave = 1
        if (leave && stay && preds[stay] == 1) begins = stay
      }
      print "round", address[begins]
    }
  }' <<<"$listing")
if [[ $places == unreadable* ]]; then
  echo "cannot read the partner loop of $driver ($partner_loop): ${places#unreadable }"
  exit 1
fi
rounds=$(awk '$1 == "round" { print $2 }' <<<"$places" | sort | paste -sd ' ')
tests=$(awk '$1 == "test" { print $2 }' <<<"$places" | sort | paste -sd ' ')
entry=$(cut -f1 <<<"$listing" | sed -n 1p)

# The n counted, as runs of the driver, "bits first last stride": for each
# width class of the driver's ("bits low high stride", its n from low below
# high) its two smallest n and its two largest, even and odd at each end.
class_list=$("$driver" classes)
if [[ -z $class_list ]]; then
  echo "$driver classes printed no width class"
  exit 1
fi
classes() {
  local bits low high stride
  while read -r bits low high stride; do
    local top=$((high - 1))
    echo "$bits $low $high $((top - low))"
    echo "$bits $((low + 1)) $top $((top - low - 2))"
  done <<<"$class_list"
}

# One line for each n: bits n calls rounds tests, the calls of the function
# in its count (one), and the counts of the places where a round begins and
# of the first width tests.
count() {
  local out
  out=$(mktemp -d)
  trap 'rm -rf "$out"' RETURN
  local jobs running=0
  jobs=$(nproc)
  while read -r bits first last stride; do
    (
      # A kernel that never finishes would hang valgrind: the tests catch
      # that fault, and this limit ends the count if it runs first.
      timeout 120 valgrind --tool=callgrind --cache-sim=no --toggle-collect="$partner_loop" \
        --dump-after="$partner_loop" --dump-instr=yes --dump-line=no --compress-pos=no --compress-strings=no \
        --callgrind-out-file="$out/$first.out" "$driver" program "$first" "$last" "$stride" \
        >/dev/null 2>"$out/$first.log" || echo "valgrind exited with status $?" >>"$out/$first.log"
    ) &
    running=$((running + 1))
    if ((running >= jobs)); then
      wait -n || true
      running=$((running - 1))
    fi
  done < <(classes)
  wait
  local n dump
  while read -r bits first last stride; do
    dump=0
    for ((n = first; n < last; n += stride)); do
      dump=$((dump + 1))
      if [[ ! -s $out/$first.out.$dump ]] || ! grep -q "^desc: Trigger: --dump-after=" "$out/$first.out.$dump"; then
        echo "valgrind gave no count for n = $n (from $driver program $first $last $stride):" >&2
        tail -n 5 "$out/$first.log" >&2
        return 1
      fi
      # Each instruction's count, summed over the lines callgrind gives it; a
      # line after calls= is a callee's cost, not the instruction's own.
      awk -v name="$partner_loop" -v head="$bits $n" -v rounds="$rounds" -v tests="$tests" '
        function plain(a) { sub(/^0x0*/, "", a); return a }
        /^fn=/ { inside = substr($0, 4) == name; next }
        /^cfn=/ { callee = substr($0, 5); next }
        /^calls=/ { if (callee == name) calls += substr($1, 7); skip = 1; next }
        /^0x/ && skip { skip = 0; next }
        inside && /^0x/ { cost[plain($1)] += $2 }
        END {
          r = split(rounds, round, " "); t = split(tests, test, " ")
          for (k = 1; k <= r; ++k) went += cost[plain(round[k])]
          for (k = 1; k <= t; ++k) began += cost[plain(test[k])]
          printf "%s %d %d %d\n", head, calls, went, began
        }' "$out/$first.out.$dump"
    done
    if [[ -s $out/$first.out.$((dump + 1)) ]]; then
      echo "valgrind counted more calls than the $dump n of $driver program $first $last $stride" >&2
      return 1
    fi
  done < <(classes)
}

counts=$(count)
bad=0
printf '%-7s %7s %12s %12s %16s %16s\n' bits n "rounds" "n - 2" "width tests" "not both even"
while read -r bits n calls went began; do
  not_both_even=$((n % 2 == 0 ? (n - 2) / 2 : n - 2))
  verdict=ok
  if ((calls != 1)); then
    verdict="the function was called $calls times in this count, not once"
  elif ((went != n - 2)); then
    verdict="the partner loop went round $went times, not n - 2 = $((n - 2))"
  elif ((began != not_both_even)); then
    verdict="the tests began the width tests $began times, not once for each of the $not_both_even partners that are not both even with n"
  fi
  [[ $verdict == ok ]] || bad=1
  printf '%-7s %7d %12d %12d %16d %16d  %s\n' "$bits" "$n" "$went" "$((n - 2))" "$began" "$not_both_even" "$verdict"
done <<<"$counts"
offsets() {
  local address
  for address in $1; do
    printf '+0x%x\n' $((0x$address - 0x$entry))
  done | paste -sd ' '
}
where="$partner_loop (rounds begin at $(offsets "$rounds"); width tests at $(offsets "$tests"))"
if ((bad)); then
  echo "the shipped partner loop does not test every partner 2 ... n - 1 once: $where"
  echo "(callgrind's counts of $driver, $((SECONDS - started)) s)"
  exit 1
fi
echo "the shipped partner loop tests every partner 2 ... n - 1 once, for n of every width class: $where"
echo "(callgrind's counts of $driver, $((SECONDS - started)) s)"
