#!/usr/bin/env bash
# The loop counted is the loop shipped: the coprimality test forced in line
# (totient-forced-inline, the test built with -fno-inline, holds no function
# of it) and expanded in the partner loop (no kernel function out of line in
# totient-ratio); count_coprime_partners of totient-callgrind-window, which the
# callgrind pass counts, instruction for instruction that of totient-ratio;
# and main calling it on every round of every loop. Read from objdump's and
# nm's listings through tests/kernel_code.sh.
#
#   tests/speed/shipped_loop.sh [build-dir]   (default build/release)
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
# shellcheck source=tests/kernel_code.sh
source tests/kernel_code.sh
build=${1:-build/release}
program=$build/totient-ratio
driver=$build/totient-callgrind-window
probe=$build/totient-forced-inline
for file in "$program" "$driver" "$probe"; do
  if [[ ! -e $file ]]; then
    echo "$file not found; build it with: cmake --workflow --preset release"
    exit 1
  fi
done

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

echo "the partner loop counted is the one $program ships, with the coprimality test expanded in it, and main calls it on every round"
