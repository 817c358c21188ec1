# shellcheck shell=bash
# The kernel's code as a build made it, for the speed guards
# (check_every_pair.sh, check_instruction_budget.sh), which source this
# file. Everything is read from programs: the facts from totient-kernel-facts
# (tests/kernel_facts.cpp), the instructions from GNU objdump in its own AT&T
# syntax, whatever syntax the compiler wrote.

# The value of each fact line KEY, without the key: fact FACTS-OUTPUT KEY
fact() {
  awk -v key="$2" '$1 == key { sub(/^[^ ]+ /, ""); print }' <<<"$1"
}

# A function's instructions, one a line, tab-separated:
#   ADDRESS  MNEMONIC  OPERANDS  TARGET  NORMALISED
# ADDRESS and TARGET (a jump's or call's, else empty) in hex without 0x;
# MNEMONIC with its prefixes (cs nopw); OPERANDS with no spaces and no
# comment. NORMALISED is the instruction as it would read anywhere else:
# jumps within the function as +OFFSET, other targets and %rip-relative data
# by their symbol, so that the same code gives the same text in any binary.
# Empty when PROGRAM has no such function. The padding after its last
# instruction is left out: it belongs to where the linker put the next
# function, not to the function's code.
#   function_listing PROGRAM 'count_coprime_partners(unsigned int)'
function_listing() {
  objdump -d --no-show-raw-insn -C "$1" | awk -v name="$2" -F'\t' '
    function flush(  i) {
      while (kept > 0 && (held_mnemonic[kept] ~ /(^| )(nop[wlq]?|int3)$/ || held[kept] ~ /\txchg %ax,%ax$/)) --kept
      for (i = 1; i <= kept; ++i) print held[i]
      kept = 0
    }
    /^[0-9a-f]+ <.*>:$/ {
      flush()
      header = $0; sub(/^[0-9a-f]+ </, "", header); sub(/>:$/, "", header)
      inside = header == name
      next
    }
    END { flush() }
    !inside || NF < 2 || $1 !~ /^ *[0-9a-f]+:$/ { next }
    {
      address = $1; gsub(/[ :]/, "", address)
      text = $2; comment = ""; symbol = ""
      if (match(text, / *# .*/)) { comment = substr(text, RSTART); text = substr(text, 1, RSTART - 1); sub(/^ *# [0-9a-f]+ /, "", comment) }
      if (match(text, / <.*>$/)) { symbol = substr(text, RSTART + 2, RLENGTH - 3); text = substr(text, 1, RSTART - 1) }
      words = split(text, word, / +/)
      mnemonic = word[1]; first = 2
      while (first < words && mnemonic ~ /(^| )(cs|ds|es|ss|data16|addr32|rep|repz|repnz|lock|notrack|bnd)$/) { mnemonic = mnemonic " " word[first]; ++first }
      operands = ""
      for (i = first; i <= words; ++i) operands = operands word[i]
      target = ""; normalised = operands
      if (symbol != "" && operands ~ /^[0-9a-f]+$/) {
        target = operands
        normalised = index(symbol, name "+0x") == 1 ? "+" substr(symbol, length(name) + 2) : symbol == name ? "+0x0" : "<" symbol ">"
      }
      if (comment != "" && normalised ~ /\(%rip\)/) sub(/-?0x[0-9a-f]+\(%rip\)/, comment "(%rip)", normalised)
      held[++kept] = sprintf("%s\t%s\t%s\t%s\t%s %s", address, mnemonic, operands, target, mnemonic, normalised)
      held_mnemonic[kept] = mnemonic
    }'
}

# Each register of the operands written by its size (r8, r16, r32, r64), but
# CL, which the step names itself: the registers a compiler chose do not
# matter, their sizes do. Reads and writes "MNEMONIC OPERANDS" lines.
registers_by_size() {
  awk '
    function size(register) {
      if (register == "%cl" || register == "%rip" || register ~ /^%[xyz]mm/) return register
      if (register ~ /^%r[0-9]+d$/ || register ~ /^%e(ax|bx|cx|dx|si|di|bp|sp)$/) return "r32"
      if (register ~ /^%r[0-9]+w$/ || register ~ /^%(ax|bx|cx|dx|si|di|bp|sp)$/) return "r16"
      if (register ~ /^%r[0-9]+b$/ || register ~ /^%([a-d]l|[a-d]h|sil|dil|bpl|spl)$/) return "r8"
      if (register ~ /^%r[0-9]+$/ || register ~ /^%r(ax|bx|cx|dx|si|di|bp|sp)$/) return "r64"
      return register
    }
    {
      rest = $0; out = ""
      while (match(rest, /%[a-z0-9]+/)) {
        out = out substr(rest, 1, RSTART - 1) size(substr(rest, RSTART, RLENGTH))
        rest = substr(rest, RSTART + RLENGTH)
      }
      print out rest
    }'
}

# One of the kernel's assembly statements as the assembler made it, one
# "MNEMONIC OPERANDS" a line, registers by size: the instructions of FACTS
# between the statement's two labels. Empty when the statement is not there.
#   statement_instructions FACTS-PROGRAM FACTS-OUTPUT NAME
statement_instructions() {
  local begin end
  read -r _ _ begin end < <(awk -v name="$3" '$1 == "statement" && $2 == name' <<<"$2") || return 0
  begin=$(nm "$1" | awk -v label="$begin" '$3 == label { print $1 }')
  end=$(nm "$1" | awk -v label="$end" '$3 == label { print $1 }')
  [[ -n $begin && -n $end ]] || return 0
  objdump -d --no-show-raw-insn --start-address="0x$begin" --stop-address="0x$end" "$1" |
    awk -F'\t' 'NF >= 2 && $1 ~ /^ *[0-9a-f]+:$/ { text = $2; sub(/ *#.*/, "", text); sub(/ +/, " ", text); gsub(/, */, ",", text); print text }' |
    registers_by_size
}
