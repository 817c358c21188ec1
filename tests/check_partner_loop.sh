#!/usr/bin/env bash
# The partner loop as built, for the width where a run spends its time: pairs
# whose larger member has 20 bits (every n from 524,288 on). After the width
# test that sends them to their row of the prefix table, the loop must hold
# the step exactly as src/coprime.hpp writes it, that row's number of times,
# with nothing between the steps but unconditional jumps (a compiler may share
# one row's last steps with another's), and then the loop's test of y against
# 1. Instructions are compared by mnemonic, condition code included, and by
# their operands with every register but CL written as r, so that the
# compiler's choice of registers does not matter. Any other instruction, or
# one step more or less, fails and prints the difference.
#
#   check_partner_loop.sh [--zeroed-first] PROGRAM HEADER [WHY-NOT-CHECKED]
#
# HEADER is src/coprime.hpp, whose step and table are read. --zeroed-first is
# for a build with BMI2, where the row's first step zeroes the count register
# first, as the header writes it. With a reason why the build has no such
# loop (unoptimised, or the portable step), the script says so and exits 77,
# which CTest reports as skipped.
set -euo pipefail
zeroed_first=false
if [[ $1 == --zeroed-first ]]; then
  zeroed_first=true
  shift
fi
program=$1
header=$2
not_checked=${3:-}
if [[ -n $not_checked ]]; then
  echo "skipped: $not_checked"
  exit 77
fi
width=20

# The step as the header writes it, one "mnemonic operands" a line, in AT&T
# syntax: "shr {%%cl, %[distance]|...}" becomes "shr %cl,r".
step=$(awk '/^#define TOTIENT_STEIN_STEP_ASM_WITH/ { inside = 1; next }
  inside && /^ *(count )?"/ {
    line = $0
    sub(/^ *count "/, "tzcnt", line); sub(/^ *"/, "", line); sub(/\|.*/, "", line)
    mnemonic = line; sub(/ .*/, "", mnemonic)
    operands = line; sub(/^[^{]*\{/, "", operands)
    gsub(/%\[[a-z]+\]/, "r", operands); gsub(/%%/, "%", operands); gsub(/ /, "", operands)
    print mnemonic " " operands
  }
  inside && !/\\$/ { exit }' "$header")
step_length=$(wc -l <<<"$step")
if [[ $step_length -lt 2 ]] || ! grep -q '^tzcnt ' <<<"$step"; then
  echo "cannot read the step's instructions from $header"
  exit 1
fi
# The zeroing as the header writes it before the first step: xor of the count
# register with itself.
zeroing=
if $zeroed_first; then
  zeroing=$(grep -oE 'TOTIENT_ZERO_COUNT_ASM "xor \{%\[zeros\], %\[zeros\]' "$header" | sed 's/.*/xor r,r/' | head -n 1)
  if [[ -z $zeroing ]]; then
    echo "cannot find the count register's zeroing (xor of zeros) in $header"
    exit 1
  fi
fi

# The table row for this width, and the width test that leads to it: the row
# before covers widths below its width_below, so pairs of this row are those
# of at least 2^(width_below - 1).
read -r row_steps threshold < <(
  grep -A2 'prefix_table\[\] = {' "$header" | grep -oE '\{ *[0-9]+, *[0-9]+ *\}' | tr -d '{} ' |
    awk -F, -v width="$width" '$1 > width { print $2, previous; exit } { previous = $1 }') || true
if [[ -z ${row_steps:-} || -z ${threshold:-} ]]; then
  echo "cannot read the prefix table's row for $width bits from $header"
  exit 1
fi
below=$(printf '0x%x' $((1 << (threshold - 1))))
below_minus_one=$(printf '0x%x' $(((1 << (threshold - 1)) - 1)))

# The partner loop's functions, one "address mnemonic operands" a line, the
# operands' registers but CL written as r.
listing=$(objdump -d --no-show-raw-insn -C "$program" |
  awk '/<(main|count_coprime_partners\(unsigned int\))>:$/,/^$/' |
  awk -F'\t' 'NF >= 2 && $1 ~ /^ *[0-9a-f]+:$/ {
    address = $1; gsub(/[ :]/, "", address)
    split($2, parts, / +/)
    operands = $2; sub(/^[^ ]+ */, "", operands); sub(/ *#.*/, "", operands); sub(/ *<.*/, "", operands)
    gsub(/%cl/, "CL", operands); gsub(/%[a-z0-9]+/, "r", operands); gsub(/CL/, "%cl", operands)
    print address, parts[1], operands
  }')
# The width test: a comparison with 2^(w - 1) - 1 and a jump if above or not
# (g++), or with 2^(w - 1) and a jump if below or not (clang). The wider
# pairs go to the jump's target for ja and jae, else on to the next line.
start=$(awk -v a="\$$below_minus_one,r" -v b="\$$below,r" '
  previous_cmp && (($2 == "jbe" || $2 == "ja") && kind == "a" || ($2 == "jb" || $2 == "jae") && kind == "b") {
    if ($2 == "ja" || $2 == "jae") { print $3 } else { getline; print $1 }
    exit
  }
  { previous_cmp = 0 }
  $2 == "cmp" && $3 == a { previous_cmp = 1; kind = "a" }
  $2 == "cmp" && $3 == b { previous_cmp = 1; kind = "b" }' <<<"$listing")
if [[ -z $start ]]; then
  echo "no width test against $below ($threshold bits) in the partner loop of $program"
  exit 1
fi

# What the pairs of this width run from there: the fall-through of the width
# test (the wider side, jbe/jb going to the narrower rows), following
# unconditional jumps, up to the instruction after the loop's test.
lead=0
[[ -n $zeroing ]] && lead=1
loop_test="the loop's test of y against 1 (cmp \$0x1,r and ja or jbe, or cmp \$0x2,r and jae or jb)"
expected=$([[ -n $zeroing ]] && echo "$zeroing"
  for ((i = 0; i < row_steps; ++i)); do echo "$step"; done
  echo "$loop_test")
actual=$(awk -v start="$start" -v limit=$((lead + row_steps * step_length + 2)) -v loop_test="$loop_test" '
  { address[NR] = $1; line[$1] = NR; text[NR] = $2 " " $3; mnemonic[NR] = $2; target[NR] = $3 }
  END {
    i = line[start]; printed = 0
    for (jumps = 0; i && printed < limit && jumps < 100; ) {
      if (mnemonic[i] == "jmp") { i = line[target[i]]; ++jumps; continue }
      if (mnemonic[i] == "cmp" && (text[i] ~ /^cmp \$0x1,r$/ && (mnemonic[i + 1] == "ja" || mnemonic[i + 1] == "jbe") ||
                                   text[i] ~ /^cmp \$0x2,r$/ && (mnemonic[i + 1] == "jae" || mnemonic[i + 1] == "jb"))) {
        print loop_test; exit
      }
      print text[i]; ++printed; ++i
    }
  }' <<<"$listing")
if [[ $actual != "$expected" ]]; then
  # The whole steps that match, then the first instructions that differ.
  matched=0
  if [[ $(head -n "$lead" <<<"$actual") == "$(head -n "$lead" <<<"$expected")" ]]; then
    while ((matched < row_steps)) && [[ $(sed -n "$((lead + matched * step_length + 1)),$((lead + (matched + 1) * step_length))p" \
      <<<"$actual") == "$step" ]]; do
      matched=$((matched + 1))
    done
    from=$((lead + matched * step_length + 1))
  else
    from=1
  fi
  echo "the partner loop of $program, for pairs of $width bits (from the width test at 0x$start), is not"
  echo "the table's $row_steps steps as $header writes them, then the loop's test."
  echo "It runs $matched of them as written; then, expected and built:"
  paste <(sed -n "$from,$((from + step_length - 1))p" <<<"$expected") \
    <(sed -n "$from,$((from + step_length - 1))p" <<<"$actual") | awk -F'\t' '{ printf "  %-16s %s\n", $1, $2 }'
  exit 1
fi
echo "pairs of $width bits run $row_steps steps of the header's $step_length instructions, then the loop's test"
