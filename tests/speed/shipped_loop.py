#!/usr/bin/python3
"""The loop counted is the loop shipped: the count_coprime_partners that
totient-callgrind-window runs under callgrind is, instruction for
instruction, the count_coprime_partners of the build's totient-ratio, and
main there calls it on every round of every loop. Instructions are compared
as machine_code.text writes them with registers as built: jumps within the function
by the instruction they reach, other targets by their symbol, data by the
symbol it lies in (a string literal, which no symbol names, as "data"),
immediates that are addresses as "addr"; so the two programs' layouts do not
matter, and a difference names the first instruction that differs.

  shipped_loop.py PROGRAM DRIVER

Status 0 passes, 1 fails with the reason.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import machine_code as code  # noqa: E402  (tools/machine_code.py)

PARTNER_LOOP = code.PARTNER_LOOP


def compare(shipped, counted, driver_path, program_path):
    """(lines, status) for the two functions."""
    difference = code.first_difference(counted, shipped)
    if difference is None:
        return [], 0
    k, in_counted, in_shipped = difference
    def at(f):
        return f"+0x{f.instructions[k].address - f.address:x}" if k < len(f.instructions) else "past its end"
    return [f"{driver_path} counts a {PARTNER_LOOP} that is not the shipped one in {program_path}:",
            f"({len(counted.instructions)} and {len(shipped.instructions)} instructions; the first that differs is "
            f"instruction {k + 1}, at {at(counted)} counted and {at(shipped)} shipped)",
            f"  counted: {in_counted}", f"  shipped: {in_shipped}",
            "Both must be built alike: a flag or setting given to one target only makes them differ."], 1


def main_calls_it(main_function):
    """(lines, status): every cycle of main's flow, with its calls of the
    partner loop taken out, would be a round of a loop that skips it."""
    def calls_partner_loop(i):
        return code.call(i) and main_function.symbols.get(code.target(i)) == PARTNER_LOOP
    if not any(calls_partner_loop(i) for i in main_function.instructions):
        return [f"main never calls {PARTNER_LOOP}"], 1
    try:
        k = code.cycle_avoiding(main_function, calls_partner_loop)
    except code.Unreadable as reason:
        return [f"cannot read main: {reason}"], 1
    if k is not None:
        return [f"main loops at 0x{main_function.instructions[k].address:x} without calling {PARTNER_LOOP}:",
                "the partner loop that the budget counts is not the one that every n of the program runs."], 1
    return [], 0


def main(argv):
    if len(argv) != 3:
        print(f"usage: {argv[0]} PROGRAM DRIVER", file=sys.stderr)
        return 2
    program, driver = code.load(argv[1]), code.load(argv[2])
    shipped, counted = code.function(program, PARTNER_LOOP), code.function(driver, PARTNER_LOOP)
    main_function = code.function(program, "main")
    for path, f in ((argv[1], shipped), (argv[2], counted)):
        if f is None:
            print(f"{path} has no {PARTNER_LOOP}: the compiler expanded it where it is called, so no loop")
            print("counted apart can be held to the shipped one.")
            return 1
    if main_function is None:
        print(f"{argv[1]} has no main")
        return 1
    for lines, status in (compare(shipped, counted, argv[2], argv[1]), main_calls_it(main_function)):
        if status:
            print("\n".join(lines))
            return status
    print(f"{argv[2]} counts the shipped {PARTNER_LOOP} of {argv[1]}, {len(shipped.instructions)} instructions "
          "alike, and main calls it on every round of every loop")
    return 0


if __name__ == "__main__":
    code.run_check(main)
