#!/usr/bin/python3
"""The partner loop as built runs, for a pair of every width, the prefix
table's steps as the assembler made them and nothing else. The loop is
count_coprime_partners where the compiler keeps that out of line (g++ and
clang++ do); main is read too, in case it holds a copy of its own. In each,
the width tests are the comparisons with the bounds between the table's rows
(2^(w-1), or 2^(w-1) - 1 and a jump if above), wherever the compiler
schedules their jumps, in every copy it makes of them. For each width w of
the larger odd member, 1 to 32 bits (in main, up to the widest it tests), the
check follows those tests with the smallest and the largest value of that
width to where they send it; from there the loop must run the step exactly
as the kernel's statement assembles, as many times as the table says for w
(the first step with its count register zeroed in a build with BMI2), with
nothing between the steps but unconditional jumps, and then the loop's test
of y against 1. Instructions are compared by mnemonic, condition code
included, and by their operands with every register but CL written by its
size (machine_code.text, "sized"); up to three register copies may stand before the
first step and after the last, never between steps.

  partner_loop.py PROGRAM FACTS [WHY-NOT-CHECKED]

FACTS is totient-kernel-facts of the same build. Status 0 passes, 1 fails with
the reason; with WHY-NOT-CHECKED (unoptimised, or the portable step) it says
so and exits 77, which CTest reports as skipped.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import machine_code as code  # noqa: E402  (tools/machine_code.py)

PARTNER_LOOP = code.PARTNER_LOOP
LOOP_TEST = "the loop test"
_ORDER = {"ja": lambda v, b: v > b, "jae": lambda v, b: v >= b, "jb": lambda v, b: v < b,
          "jbe": lambda v, b: v <= b, "je": lambda v, b: v == b, "jne": lambda v, b: v != b}
_SIGNED = {"jg": lambda v, b: v > b, "jge": lambda v, b: v >= b, "jl": lambda v, b: v < b,
           "jle": lambda v, b: v <= b}


def taken(name, value, bound, bits):
    """Whether the jump is taken after cmp r, bound with r = value; None for a
    condition that is not an order."""
    if name in _ORDER:
        return _ORDER[name](value, bound)
    if name in _SIGNED:
        def signed(x):
            return x - (1 << bits) if x >= 1 << (bits - 1) else x
        return _SIGNED[name](signed(value), signed(bound))
    return None


def loop_test(f, k):
    """cmp r, 1 and ja or jbe, or cmp r, 2 and jae or jb, with nothing between
    that writes the flags or jumps."""
    i = f.instructions[k]
    ops = i.operands
    if not (i.id == code.x86.X86_INS_CMP and len(ops) == 2 and ops[0].type == code.x86.X86_OP_REG
            and ops[1].type == code.x86.X86_OP_IMM and ops[1].imm in (1, 2)):
        return False
    j = k + 1
    while j < len(f.instructions) and not code.conditional(f.instructions[j]):
        if code.writes_flags(f.instructions[j]) or code.jump(f.instructions[j]):
            return False
        j += 1
    if j >= len(f.instructions):
        return False
    return f.instructions[j].insn_name() in (("ja", "jbe") if ops[1].imm == 1 else ("jae", "jb"))


def is_copy(line):
    words = line.replace(",", " ").split()
    return len(words) == 3 and words[0] == "mov" and all(w in ("r32", "r64") for w in words[1:])


def follow(f, sized, where, tests, root, value, expected_length):
    """The instructions a value of the larger member runs from the width
    tests at root: the sized texts from the last width test's jump on, to the
    loop's test. Raises code.Unreadable."""
    # Invariant: holds has the registers that hold the width; flags the bound
    # of the width test that set the flags (None once anything else may
    # have); pending whether no jump has read them yet; run the instructions
    # since the last jump decided.
    first = f.instructions[root]
    holds = {first.reg_name(first.operands[0].reg)}
    flags, bits, pending, lost, run, k = None, 32, False, None, [], root
    for _ in range(10000):
        if k is None:
            raise code.Unreadable(f"a jump on the path of {value} leaves the function")
        i = f.instructions[k]
        if k in tests:
            compared = i.reg_name(i.operands[0].reg)
            if compared not in holds:
                raise code.Unreadable(f"the width test at 0x{i.address:x} compares {compared}, which does not hold the width there")
            flags, bits, pending, lost, run = tests[k], 8 * i.operands[0].size, True, None, []
            k += 1
            continue
        if code.jump(i) and not code.conditional(i):
            if code.target(i) is None:
                raise code.Unreadable(f"an indirect jump at 0x{i.address:x}")
            k = where.get(code.target(i))
            continue
        if code.conditional(i) and flags is not None:
            t = taken(i.insn_name(), value, flags, bits)
            if t is None:
                raise code.Unreadable(f"the jump at 0x{i.address:x} ({i.insn_name()}) after a width test")
            run, pending = [], False
            k = where.get(code.target(i)) if t else k + 1
            continue
        if code.conditional(i) and lost is not None:
            raise code.Unreadable(f"the flags of the width test at 0x{lost:x} are overwritten before its jump")
        if loop_test(f, k):
            run.append(LOOP_TEST)
            return run
        if code.writes_flags(i):
            if pending:
                lost = i.address
            flags = None
        ops = i.operands
        if (i.id == code.x86.X86_INS_MOV and len(ops) == 2 and ops[0].type == ops[1].type == code.x86.X86_OP_REG
                and i.reg_name(ops[1].reg) in holds):
            holds.add(i.reg_name(ops[0].reg))
        else:
            gone = {code.family(r) for r in code.written(i)}
            holds = {r for r in holds if code.family(r) not in gone}
        run.append(sized[k])
        if code.conditional(i) or code.stops(i) or len(run) > expected_length + 6:
            return run
        k += 1
    raise code.Unreadable(f"the path of {value} does not end")


def matches(run, expected):
    """The register copies before the first step and after the last, or None
    when the run is not the expected steps and the loop's test."""
    for head in range(4):
        if head and not is_copy(run[head - 1]):
            break
        for tail in range(4):
            if tail and (len(run) - 1 - tail < 0 or not is_copy(run[len(run) - 1 - tail])):
                break
            if (len(run) - head - tail == len(expected) and run[-1] == expected[-1]
                    and run[head : head + len(expected) - 1] == expected[:-1]):
                return head + tail
    return None


def check_loop(f, facts, step, first_step, in_main):
    """(verdict lines, failed); None when f holds no width test."""
    bounds = code.row_bounds(facts)
    tests = code.width_tests(f, bounds)
    if not tests:
        return None
    where = code.index_of(f)
    sized = code.texts(f, "sized")
    roots = code.first_width_tests(f, tests)
    name = "main" if in_main else PARTNER_LOOP
    if not roots:
        return [f"cannot read the partner loop ({name}): its width tests have no first one"], True
    tested = set(tests.values())
    widest, lines, missing, untested = 32, [], [], None
    for w in range(2, 33):
        if facts.steps[w] == facts.steps[w - 1] or {1 << (w - 1), (1 << (w - 1)) - 1} & tested:
            continue
        # In main the compiler knows the bound of n and drops the width tests
        # no partner can pass; out of line every bound must be tested.
        if in_main:
            widest, untested = w - 1, w
            break
        missing.append(w)
    ok, differs, copied = [], {}, set()
    for root in roots:
        for w in range(1, widest + 1):
            for value in (1 << (w - 1), (1 << w) - 1):
                expected = first_step + step * (facts.steps[w] - 1) + [LOOP_TEST]
                try:
                    run = follow(f, sized, where, tests, root, value, len(expected))
                except code.Unreadable as reason:
                    return [f"cannot read the partner loop ({name}): {reason}"], True
                copies = matches(run, expected)
                if copies is not None:
                    ok.append(root)
                    if copies:
                        copied.add(w)
                    continue
                k = 0
                while k < len(expected) and k < len(run) and run[k] == expected[k]:
                    k += 1
                matched = 0 if k < len(first_step) else 1 + (k - len(first_step)) // len(step)
                pairs = tuple((expected[m] if m < len(expected) else "(nothing)", run[m] if m < len(run) else "(nothing)")
                              for m in range(k, k + len(step)) if m < len(expected) or m < len(run))
                differs.setdefault((root, facts.steps[w], matched, pairs), []).append((w, value))
    at = " ".join(f"0x{f.instructions[r].address:x}" for r in roots)
    if differs or missing:
        lines.append(f"the partner loop ({name}), from its width tests at {at}, does not run the table's steps as")
        lines.append("the facts program assembles them and then the loop's test:")
        for w in missing:
            lines.append(f"  no width test compares with 2^{w - 1}, where the table's rows part at {w} bits")
        for (root, steps, matched, pairs), cases in differs.items():
            widths = sorted({w for w, _ in cases})
            span = f"{widths[0]}" if len(widths) == 1 else f"{widths[0]} to {widths[-1]}"
            lines.append(f"  {span} bits (wider from {cases[0][1]} to {cases[-1][1]}): {steps} steps in the table, "
                         f"{matched} run as assembled; then, expected and built:")
            lines += [f"      {e:<18} {b}" for e, b in pairs]
        return lines, True
    rows = " ".join(f"{a}:{b}" for a, b in facts.rows)
    lines.append(f"the partner loop ({name}), from its width tests at {at}: for every width, 1 to {widest} bits, the "
                 f"table's steps as assembled, then the loop's test (rows {rows})")
    if untested:
        lines.append(f"(main tests no width from {untested} bits on: the compiler knows that no partner is that wide)")
    if copied:
        lines.append(f"(and, for the widths {' '.join(map(str, sorted(copied)))}, register copies before the first step or after the last)")
    return lines, False


def check(functions, facts, step, zeroed_step):
    """(lines, status) for the partner loop's functions {name: Function or None}."""
    first_step = zeroed_step if facts.zero_count_first else step
    lines, status, loops = [], 0, 0
    for name in (PARTNER_LOOP, "main"):
        f = functions.get(name)
        if f is None:
            continue
        result = check_loop(f, facts, step, first_step, name == "main")
        if result is None:
            if name != "main":
                lines.append(f"cannot read the partner loop ({name}): it compares with no bound between the table's rows")
                status = 1
            continue
        loops += 1
        lines += result[0]
        status |= result[1]
    if loops == 0 and status == 0:
        lines.append(f"cannot read the partner loop: neither {PARTNER_LOOP} nor main compares with a bound between the table's rows")
        status = 1
    return lines, status


def main(argv):
    if len(argv) not in (3, 4):
        print(f"usage: {argv[0]} PROGRAM FACTS [WHY-NOT-CHECKED]", file=sys.stderr)
        return 2
    if len(argv) == 4 and argv[3]:
        print(f"skipped: {argv[3]}")
        return 77
    program_path, facts_path = argv[1], argv[2]
    facts = code.kernel_facts(facts_path)
    if not facts.assembly_step:
        print(f"{facts_path} says this build has no assembly step; give the reason as WHY-NOT-CHECKED")
        return 1
    facts_program = code.load(facts_path)
    step, zeroed = (code.statement(facts_program, facts, n) for n in ("step", "zeroed-step"))
    if step is None or zeroed is None or len(facts.steps) != 32:
        print(f"cannot read the step's statements or the table's steps from {facts_path}")
        return 1
    program = code.load(program_path)
    functions = {n: code.function(program, n) for n in (PARTNER_LOOP, "main")}
    lines, status = check(functions, facts, code.texts(step, "sized"), code.texts(zeroed, "sized"))
    print("\n".join(line.replace("the partner loop (", f"the partner loop of {program_path} (") for line in lines))
    return status


if __name__ == "__main__":
    code.run_check(main)
