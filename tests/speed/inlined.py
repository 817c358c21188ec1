#!/usr/bin/python3
"""No function of the coprimality test stands out of line: the test is
expanded in the partner loop (count_coprime_partners where the compiler keeps
that out of line, called once per number, or main). One name rule for the
kernel's functions (machine_code.kernel_function: gcd, trailing_zeros, is_coprime*,
stein_*) serves every part:

- PROGRAM defines none of them, and neither its main nor its
  count_coprime_partners calls one;
- the loop's trailing-zero count stands in one of those two: the mnemonics
  the build's step counts with (machine_code.trailing_zero_mnemonics, for
  the program's processor and the step that FACTS, the build's
  totient-kernel-facts run under the build's emulator if any, says);
- with --forced-inline PROBE (totient-forced-inline, the test built with
  -fno-inline, which expands only the forced calls), PROBE holds none of them
  out of line but stein_step_plain, which only constant evaluation and the
  portable build run: [[gnu::always_inline]] is on every other.

  inlined.py [--forced-inline PROBE] PROGRAM WHY-NOT-OPTIMISED FACTS ...

Status 0 passes, 1 fails with the reason; with WHY-NOT-OPTIMISED not empty
it says so and exits 77 (CTest: skipped).
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import machine_code as code  # noqa: E402  (tools/machine_code.py)

PARTNER_LOOP = code.PARTNER_LOOP


def names(symbols):
    return " ".join(sorted({code.base_name(s.name) for s in symbols}))


def check(program, wanted, probe=None):
    """(lines, status)."""
    if probe is not None:
        not_forced = [s for s in code.symbols_named(probe, code.kernel_function)
                      if code.base_name(s.name) != "stein_step_plain"]
        if not_forced:
            kept = code.symbol(program, PARTNER_LOOP) is not None
            return [f"[[gnu::always_inline]] has gone from {names(not_forced)} (src/coprime.hpp):",
                    f"{probe.path}, the test built with no inlining but the forced, holds out of line",
                    *(f"  {s.name}" for s in not_forced),
                    "The code no longer forces the coprimality test to be expanded in the partner loop, and each",
                    f"compiler's inlining limits now decide where it goes. In {program.path}:",
                    "count_coprime_partners kept out of line as before, which other compilers need not do." if kept else
                    "count_coprime_partners, test and all, expanded in main, where the budget cannot count it apart.",
                    f"Put the attribute back on {names(not_forced)}."], 1
    out_of_line = code.symbols_named(program, code.kernel_function)
    if out_of_line:
        return [f"{program.path} holds the kernel's functions out of line:", *(f"  {s.name}" for s in out_of_line),
                "so the coprimality test is no longer expanded in the partner loop, which calls it for every",
                f"partner. {names(out_of_line)} and the functions it calls are forced in line by",
                "[[gnu::always_inline]] (src/coprime.hpp), which the compiler refused here."], 1
    loops = {n: code.function(program, n) for n in ("main", PARTNER_LOOP)}
    if loops["main"] is None:
        return [f"no main found in {program.path}"], 1
    held = [f for f in loops.values() if f is not None]
    if program.machine == "EM_X86_64":
        for f in held:
            for i in f.instructions:
                callee = f.symbols.get(code.target(i)) if code.call(i) else None
                if callee and code.kernel_function(callee):
                    return [f"the partner loop ({f.name}) calls {callee} at 0x{i.address:x} instead of expanding it"], 1
    if not any(i.mnemonic in wanted for f in held for i in f.instructions):
        return [f"no {' or '.join(wanted)} in main or {PARTNER_LOOP}: the coprimality loop is not there"], 1
    if loops[PARTNER_LOOP] is not None:
        return ["count_coprime_partners, called once per number, expands the coprimality loop in line"], 0
    return ["main expands the coprimality loop in line"], 0


def main(argv):
    args = argv[1:]
    probe = None
    if args[:1] == ["--forced-inline"] and len(args) >= 2:
        probe, args = args[1], args[2:]
    if len(args) < 3:
        print(f"usage: {argv[0]} [--forced-inline PROBE] PROGRAM WHY-NOT-OPTIMISED FACTS ...", file=sys.stderr)
        return 2
    if args[1]:
        print(f"skipped: {args[1]}, so nothing is expanded in line")
        return 77
    program = code.load(args[0])
    facts = code.parse_facts(subprocess.run(args[2:], capture_output=True, text=True, check=True).stdout)
    wanted = code.trailing_zero_mnemonics(program.machine, facts.assembly_step)
    lines, status = check(program, wanted, code.load(probe) if probe else None)
    print("\n".join(lines))
    return status


if __name__ == "__main__":
    code.run_check(main)
