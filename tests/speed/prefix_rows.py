#!/usr/bin/python3
"""No conditional branch inside a row of the prefix, in the partner loop as
built for any processor, with either step: the check that the plain step,
which every processor but x86-64 builds and which the compiler makes what it
likes of, stays without a branch where partner_loop.py has no instructions
to compare.

The partner loop is the loop that main calls count_coprime_partners for,
once each n, one round a partner: the innermost loop around the first width
tests; its step loops (stein_decide's `while (y > 1)`, however the compiler
splits it) are the outermost loops inside it (code.partner_loops). One test
runs from the partner loop's head to the step loops' heads through the
loop's body; on the way, a conditional jump both of whose ways go on to
the step loop chooses between rows (a width test), and one that has only one
such way is a test that may answer at once (before the width tests: a zero
or both-even pair; after: the step loop's own test). With rows that hold no
conditional jump, the ways through are one for each row, and after the last
width test stands at most one other conditional jump, the step loop's test.
A step that branches over part of itself multiplies the ways; one that can
leave the row is a second test after the last width test (where the step
loop's test stands after the row; where it stands at the step loop's head,
outside the way, one exit from a row is not told from it). Fewer ways than
rows are not the table's rows: the loop read is not the partner loop, and
the check fails so.

  prefix_rows.py PROGRAM WHY-NOT-CHECKED FACTS-COMMAND...

FACTS-COMMAND runs totient-kernel-facts of the same build (for a cross build,
behind its emulator), for the rows and the bounds between them. With a non-empty
WHY-NOT-CHECKED (an unoptimised build) it says so and exits 77, which CTest
reports as skipped. Status 0 passes, 1 fails with the reason.
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import machine_code as code  # noqa: E402  (tools/machine_code.py)

PARTNER_LOOP = code.PARTNER_LOOP


def ways_through(f, g, body, head, step_heads):
    """(ways, most): the ways from head to a step loop's head within body,
    and the most conditional jumps that are not width tests after the last
    width test on one of them."""
    inside = set().union(*(loops_body for loops_body in step_heads.values())) - set(step_heads)
    memo = {}

    def after(b):
        # (ways to a step loop head, most tests on a way with no width test,
        #  most after the last width test on a way with one); None where no way
        if b in step_heads:
            return 1, 0, None
        if b in memo:
            return memo[b]
        memo[b] = (0, None, None)  # a cycle within the body reaches nothing new
        onward = [s for s in g.successors[b] if s != head and s in body and s not in inside]
        onward = [s for s in onward if after(s)[0]]
        if not onward:
            return memo[b]
        ways = sum(after(s)[0] for s in onward)
        plain = [after(s)[1] for s in onward if after(s)[1] is not None]
        past = [after(s)[2] for s in onward if after(s)[2] is not None]
        test = code.conditional(f.instructions[g.blocks[b][-1]])
        if test and len(onward) == 2:
            memo[b] = (ways, None, max(plain + past))
        else:
            memo[b] = (ways, max(plain) + test if plain else None, max(past) if past else None)
        return memo[b]

    ways, _, most = after(head)
    return ways, most or 0


def check(f, rows, bounds):
    """(lines, status) of the check of function f, the partner loop's
    function, for a prefix table of rows rows with bounds between them."""
    g, loops, around, _ = code.partner_loops(f, bounds)
    lines, status = [], 0
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 4 * len(g.blocks) + 100))
    for head, heads in sorted(around.items()):
        at = f"the partner loop at 0x{f.instructions[g.blocks[head][0]].address:x} in {f.name}"
        ways, most = ways_through(f, g, loops[head], head, {h: loops[h] for h in heads})
        found = []
        if ways > rows:
            found.append(f"{at}: {ways} ways from its head to the step loop, for {rows} rows of the prefix table:"
                         " a row branches")
        if ways < rows:
            found.append(f"{at}: {ways} ways from its head to the step loop, for {rows} rows of the prefix table:"
                         " these are not the prefix's rows")
        if most > 1:
            found.append(f"{at}: {most} conditional jumps after the last width test on one way, where only the"
                         " step loop's test may stand: a row can be left")
        lines += found or [f"{at}: {ways} ways for {rows} rows, at most {most} test after the last width test"]
        status = 1 if found else status
    return lines, status


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    program, why_not = argv[1], argv[2]
    if why_not:
        print(f"not checked: {why_not}")
        return 77
    facts = code.parse_facts(subprocess.run(argv[3:], capture_output=True, text=True, check=True).stdout)
    f = code.function(code.load(program), PARTNER_LOOP)
    if f is None:
        print(f"{program} has no {PARTNER_LOOP} out of line, where main calls it for each n")
        return 1
    lines, status = check(f, len(facts.rows), code.row_bounds(facts))
    print("\n".join(lines))
    return status


if __name__ == "__main__":
    code.run_check(main)
