#!/usr/bin/env bash
# The partner loop as built runs, for a pair of every width, the prefix
# table's steps as the assembler made them and nothing else. The loop is
# count_coprime_partners where the compiler keeps that out of line (g++ and
# clang++ do); main is read too, in case it holds a copy of its own. In each,
# the width tests are the comparisons with the bounds between the table's
# rows (2^(w-1), or 2^(w-1) - 1 and a jump if above), wherever the compiler
# schedules their jumps, in every copy it makes of them. For each width w of
# the larger odd member, 1 to 32 bits (in main, up to the widest it tests),
# the script follows those tests with the smallest and the largest value of
# that width to where they send it; from there, the loop must run the step
# exactly as the kernel's statement assembles, as many times as the table
# says for w (the first step with its count register zeroed in a build with
# BMI2), with nothing between the steps but unconditional jumps (a compiler
# may share one row's last steps with another's), and then the loop's test of
# y against 1. Instructions are compared by mnemonic, condition code
# included, and by their operands with every register but CL written by its
# size, so that the compiler's choice of registers does not matter; for the
# same reason up to three register copies (mov between registers) may stand
# before the first step and after the last, never between steps.
#
#   check_partner_loop.sh PROGRAM FACTS [WHY-NOT-CHECKED]
#
# FACTS is totient-kernel-facts of the same build (tests/kernel_facts.cpp),
# which gives the table and holds the statements. A difference fails and
# prints it, width by width; a loop that the script cannot follow (no width
# tests, a jump it cannot decide) fails and says that it cannot read it. With
# a reason why the build has no such loop (unoptimised, or the portable
# step), the script says so and exits 77, which CTest reports as skipped.
set -euo pipefail
shopt -s inherit_errexit
usage() {
  echo "usage: $0 PROGRAM FACTS [WHY-NOT-CHECKED]" >&2
  exit 2
}
[[ $# -eq 2 || $# -eq 3 ]] || usage
program=$1
facts_program=$2
not_checked=${3:-}
if [[ -n $not_checked ]]; then
  echo "skipped: $not_checked"
  exit 77
fi
[[ -x $program && -x $facts_program ]] || usage
# shellcheck source=tests/kernel_code.sh
source "$(dirname "$0")/kernel_code.sh"

facts=$("$facts_program")
if [[ $(fact "$facts" assembly-step) != yes ]]; then
  echo "$facts_program says this build has no assembly step; give the reason as WHY-NOT-CHECKED"
  exit 1
fi
step=$(statement_instructions "$facts_program" "$facts" step)
zeroed_step=$(statement_instructions "$facts_program" "$facts" zeroed-step)
steps_by_width=$(fact "$facts" steps)
if [[ -z $step || -z $zeroed_step || $(wc -l <<<"$steps_by_width") -ne 32 ]]; then
  echo "cannot read the step's statements or the table's steps from $facts_program"
  exit 1
fi
first_step=$step
[[ $(fact "$facts" zero-count-first) == yes ]] && first_step=$zeroed_step

# Checks the partner loop in FUNCTION, whose listing is given; returns 0
# when it runs the steps as assembled, 1 when it does not or cannot be read,
# 3 when it holds no width tests at all.
#   check_loop FUNCTION LISTING
check_loop() {
  local function=$1 listing=$2 verdicts roots widest untested copied where
  # The listing with a sixth column: the normalised instruction with its
  # registers by size, as the statements are.
  listing=$(paste <(printf '%s\n' "$listing") <(cut -f5 <<<"$listing" | registers_by_size))

  # One line for each copy of the width tests and each value tried:
  #   ok ROOT WIDTH VALUE COPIES
  #   differs ROOT WIDTH VALUE STEPS MATCHED, then tab-separated pairs of the
  #     expected and the built instructions from the first difference on
  # after "untested WIDTH" (in main: no width test from WIDTH on) or
  # "missing WIDTH" (no test of the bound where WIDTH begins), or one line
  # "unreadable REASON" when the path cannot be followed, or "none" when the
  # function holds no comparison with a bound between the table's rows.
  verdicts=$(awk -F'\t' -v steps_by_width="$steps_by_width" -v step="$step" -v first_step="$first_step" \
    -v in_main="$([[ $function == main ]] && echo 1 || echo 0)" '
    function hex(text,   value, i) {
      sub(/^0x/, "", text); value = 0
      for (i = 1; i <= length(text); ++i) value = value * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
      return value
    }
    # A number as an array key, whole: awk would write a large one as 2.14748e+09.
    function key(x) { return sprintf("%.0f", x) }
    function base(m) { sub(/^.* /, "", m); return m }
    function conditional(i,   m) { m = base(mnemonic[i]); return m ~ /^j/ && m != "jmp" }
    # Instructions that leave the flags as they are; any other may write them.
    function keeps_flags(i) { return base(mnemonic[i]) ~ /^(mov|lea|nop|xchg|cmov|set|jmp|push|pop|endbr)/ }
    # The register an instruction writes: its last operand in AT&T syntax.
    function destination(i,   n, part) {
      if (base(mnemonic[i]) ~ /^(cmp|test|push|j)/) return ""
      n = split(operands[i], part, ",")
      return part[n] ~ /^%[a-z0-9]+$/ ? part[n] : ""
    }
    function compared(i) { return substr(operands[i], index(operands[i], ",") + 1) }
    # Whether the jump is taken after cmp $bound, r with r = value; -1 for a
    # condition that is not an order.
    function taken(m, value, bound, wide,   s, b) {
      m = base(m)
      if (m == "ja" || m == "jnbe") return value > bound
      if (m == "jae" || m == "jnb" || m == "jnc") return value >= bound
      if (m == "jb" || m == "jnae" || m == "jc") return value < bound
      if (m == "jbe" || m == "jna") return value <= bound
      if (m == "je" || m == "jz") return value == bound
      if (m == "jne" || m == "jnz") return value != bound
      s = !wide && value >= 2 ^ 31 ? value - 2 ^ 32 : value
      b = !wide && bound >= 2 ^ 31 ? bound - 2 ^ 32 : bound
      if (m == "jg" || m == "jnle") return s > b
      if (m == "jge" || m == "jnl") return s >= b
      if (m == "jl" || m == "jnge") return s < b
      if (m == "jle" || m == "jng") return s <= b
      return -1
    }
    # The loop test at i: cmp $0x1, r and ja or jbe, or cmp $0x2, r and jae
    # or jb, with nothing between that writes the flags or jumps.
    function loop_test(i,   j) {
      if (mnemonic[i] != "cmp" || operands[i] !~ /^\$0x[12],%/) return 0
      for (j = i + 1; j <= count && !conditional(j); ++j) if (!keeps_flags(j) || base(mnemonic[j]) == "jmp") return 0
      if (operands[i] ~ /^\$0x1,/) return mnemonic[j] == "ja" || mnemonic[j] == "jbe"
      return mnemonic[j] == "jae" || mnemonic[j] == "jb"
    }
    # The width test that a path from i meets before any other conditional
    # jump, or 0.
    function next_width_test(i,   jumps) {
      for (jumps = 0; i && jumps < 1000; ++jumps) {
        if (i in bound_of) return i
        if (conditional(i)) return 0
        i = base(mnemonic[i]) == "jmp" ? line[target[i]] : i + 1
      }
      return 0
    }
    BEGIN {
      n = split(steps_by_width, fact, "\n")
      for (k = 1; k <= n; ++k) { split(fact[k], pair, " "); want[pair[1]] = pair[2] }
      # The bounds between rows: a width test compares with 2^(w-1), or with
      # 2^(w-1) - 1, where the steps change from w - 1 bits to w.
      for (w = 2; w <= 32; ++w) if (want[w] != want[w - 1]) { is_bound[key(2 ^ (w - 1))] = 1; is_bound[key(2 ^ (w - 1) - 1)] = 1 }
      step_length = split(step, step_line, "\n")
      first_length = split(first_step, first_line, "\n")
    }
    {
      ++count; address[count] = $1; line[$1] = count; mnemonic[count] = $2; operands[count] = $3; target[count] = $4
      sized[count] = $6
      if ($2 == "cmp" && $3 ~ /^\$0x[0-9a-f]+,%[a-z0-9]+$/ && key(hex(substr($3, 2, index($3, ",") - 2))) in is_bound)
        bound_of[count] = hex(substr($3, 2, index($3, ",") - 2))
    }
    END {
      # The first width test of each copy: one no other width test leads to.
      for (i in bound_of) {
        for (j = i + 1; j <= count && !conditional(j); ++j) {}
        if (j > count) continue
        if (target[j] != "") led[next_width_test(line[target[j]])] = 1
        led[next_width_test(j + 1)] = 1
      }
      for (i = 1; i <= count; ++i) if ((i in bound_of) && !(i in led)) roots[++root_count] = i
      if (!length(bound_of)) { print "none"; exit }
      if (!root_count) { print "unreadable its width tests have no first one"; exit }
      # In main the compiler knows the bound of n, and drops the width tests
      # that no partner can pass: the widths from the first bound untested on
      # are not checked there. Out of line every bound must be tested.
      widest = 32
      for (i in bound_of) tested[key(bound_of[i])] = 1
      for (w = 2; w <= 32; ++w) {
        if (want[w] == want[w - 1] || key(2 ^ (w - 1)) in tested || key(2 ^ (w - 1) - 1) in tested) continue
        if (in_main) { widest = w - 1; print "untested", w; break }
        print "missing", w
      }
      for (r = 1; r <= root_count; ++r) for (w = 1; w <= widest; ++w) for (end = 0; end < 2; ++end) {
        root = roots[r]
        value = end ? 2 ^ w - 1 : 2 ^ (w - 1)
        delete expected; e = 0
        for (k = 1; k <= first_length; ++k) expected[++e] = first_line[k]
        for (s = 2; s <= want[w]; ++s) for (k = 1; k <= step_length; ++k) expected[++e] = step_line[k]
        expected[++e] = "the loop test"
        # Invariant: holds has the registers that hold the width, flags the
        # bound of the width test that set the flags (empty once anything
        # else may have), pending whether no jump has read them yet, run the
        # instructions since the last jump decided.
        delete run; run_length = 0; delete holds; holds[compared(root)] = 1
        flags = ""; pending = 0; lost = ""; i = root; jumps = 0
        while (1) {
          if (!i) { print "unreadable a jump on the path of " sprintf("%.0f", value) " leaves the function"; exit }
          if (++jumps > 10000) { print "unreadable the path of " sprintf("%.0f", value) " does not end"; exit }
          if (i in bound_of) {
            if (!(compared(i) in holds)) { print "unreadable the width test at 0x" address[i] " compares " compared(i) ", which does not hold the width there"; exit }
            flags = bound_of[i]; wide = compared(i) !~ /^%(e|r[0-9]+[dwb]$)/ && compared(i) ~ /^%r/
            pending = 1; lost = ""; delete run; run_length = 0; ++i; continue
          }
          if (base(mnemonic[i]) == "jmp") {
            if (target[i] == "") { print "unreadable an indirect jump at 0x" address[i]; exit }
            i = line[target[i]]; continue
          }
          if (conditional(i) && flags != "") {
            t = taken(mnemonic[i], value, flags, wide)
            if (t < 0) { print "unreadable the jump at 0x" address[i] " (" mnemonic[i] ") after a width test"; exit }
            delete run; run_length = 0; pending = 0
            i = t ? line[target[i]] : i + 1; continue
          }
          if (conditional(i) && lost != "") { print "unreadable the flags of the width test at 0x" lost " are overwritten before its jump"; exit }
          if (loop_test(i)) { run[++run_length] = "the loop test"; break }
          if (!keeps_flags(i)) {
            if (pending) lost = address[i]
            flags = ""
          }
          if (mnemonic[i] == "mov" && split(operands[i], part, ",") == 2 && (part[1] in holds)) holds[part[2]] = 1
          else if (destination(i) in holds) delete holds[destination(i)]
          run[++run_length] = sized[i]
          if (conditional(i) || run_length > e + 6) break
          ++i
        }
        # Register copies before the first step or after the last are the
        # compiler moving a member between registers, not work of the kernel:
        # up to three at each end, none between the steps.
        same = 0
        for (head = 0; head <= 3 && !same; ++head) {
          if (head && run[head] !~ /^mov r[0-9]+,r[0-9]+$/) break
          for (tail = 0; tail <= 3 && !same; ++tail) {
            if (tail && run[run_length - tail] !~ /^mov r[0-9]+,r[0-9]+$/) break
            if (run_length - head - tail != e || run[run_length] != expected[e]) continue
            for (k = 1; k < e && run[head + k] == expected[k]; ++k) {}
            same = k == e
          }
        }
        if (same) { print "ok", address[root], w, sprintf("%.0f", value), head + tail - 2; continue }
        for (k = 1; k <= e && k <= run_length && run[k] == expected[k]; ++k) {}
        matched = k <= first_length ? 0 : 1 + int((k - first_length - 1) / step_length)
        out = "differs " address[root] " " w " " sprintf("%.0f", value) " " want[w] " " matched
        for (m = k; m < k + step_length && (m <= e || m <= run_length); ++m)
          out = out "\t" (m <= e ? expected[m] : "(nothing)") "\t" (m <= run_length ? run[m] : "(nothing)")
        print out
      }
    }' <<<"$listing")

  where="the partner loop of $program ($function)"
  if [[ $verdicts == none ]]; then
    return 3
  fi
  if [[ $verdicts == unreadable* ]]; then
    echo "cannot read $where: ${verdicts#unreadable }"
    return 1
  fi
  roots=$(awk '$1 == "ok" || $1 == "differs" { print $2 }' <<<"$verdicts" | sort -u | sed 's/^/0x/' | paste -sd ' ')
  widest=32
  untested=$(awk '$1 == "untested" { print $2 }' <<<"$verdicts")
  [[ -n $untested ]] && widest=$((untested - 1))
  if grep -q '^differs' <<<"$verdicts"; then
    echo "$where, from its width tests at $roots, does not run the table's steps as"
    echo "$facts_program assembles them and then the loop's test:"
    while read -r width; do
      echo "  no width test compares with 2^$((width - 1)), where the table's rows part at $width bits"
    done < <(awk '$1 == "missing" { print $2 }' <<<"$verdicts")
    # Widths that differ alike, one paragraph.
    awk -F'\t' '/^differs/ {
      split($1, field, " ")
      key = field[2] " " field[5] " " field[6]
      for (k = 2; k <= NF; ++k) key = key "\t" $k
      if (!(key in low)) { order[++keys] = key; low[key] = field[4]; first[key] = field[3] }
      high[key] = field[4]; last[key] = field[3]
    }
    END {
      for (i = 1; i <= keys; ++i) {
        n = split(order[i], part, "\t"); split(part[1], head, " ")
        printf "  %s bits (wider from %.0f to %.0f): %d steps in the table, %d run as assembled; then, expected and built:\n",
          first[order[i]] == last[order[i]] ? first[order[i]] : first[order[i]] " to " last[order[i]], low[order[i]], high[order[i]], head[2], head[3]
        for (k = 2; k < n; k += 2) printf "      %-18s %s\n", part[k], part[k + 1]
      }
    }' <<<"$verdicts"
    return 1
  fi
  echo "$where, from its width tests at $roots: for every width, 1 to $widest bits, the table's"
  echo "steps as assembled, then the loop's test (rows $(fact "$facts" row | tr ' ' ':' | paste -sd ' '))"
  if [[ -n $untested ]]; then
    echo "(main tests no width from $untested bits on: the compiler knows that no partner is that wide)"
  fi
  copied=$(awk '$1 == "ok" && $5 > 0 { print $3 }' <<<"$verdicts" | sort -nu | paste -sd ' ')
  if [[ -n $copied ]]; then
    echo "(and, for the widths $copied, register copies before the first step or after the last)"
  fi
}

# The partner loop is count_coprime_partners where the compiler keeps that
# out of line, and it may be expanded in main too: every copy is checked.
status=0
loops=0
for function in "count_coprime_partners(unsigned int)" main; do
  listing=$(function_listing "$program" "$function")
  [[ -n $listing ]] || continue
  outcome=0
  check_loop "$function" "$listing" || outcome=$?
  case $outcome in
    0) loops=$((loops + 1)) ;;
    3) [[ $function == main ]] || { echo "cannot read the partner loop of $program ($function): it compares with no bound between the table's rows"; status=1; } ;;
    *) loops=$((loops + 1)); status=1 ;;
  esac
done
if ((loops == 0 && status == 0)); then
  echo "cannot read the partner loop of $program: neither count_coprime_partners(unsigned int) nor main compares with a bound between the table's rows"
  exit 1
fi
exit "$status"
