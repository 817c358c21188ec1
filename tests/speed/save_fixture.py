#!/usr/bin/python3
"""Saves a release build's partner loop as a fixture of the reader's tests
(tests/speed/fixtures/NAME.json): the bytes of count_coprime_partners and of
the kernel's step statements with their addresses, totient-kernel-facts'
output, and the facts the graph finds in it, offsets from the function's
start: the first width tests, the partner loop's head and where its rounds
begin. Check the facts against the callgrind checks' report of the same
build (rounds and width tests) before committing a fixture.

  save_fixture.py BUILD-DIR NAME
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import machine_code as code  # noqa: E402  (tools/machine_code.py)

PARTNER_LOOP = code.PARTNER_LOOP


def saved(f):
    return {"address": f"0x{f.address:x}", "bytes": f.code.hex()}


def partner_loop_head(f, places):
    """The head of the innermost loop around the first width test, as an offset."""
    g = code.graph(f)
    loops = code.natural_loops(g)
    test = g.block_of[code.index_of(f)[places.tests[0]]]
    head = min((h for h, body in loops.items() if test in body), key=lambda h: len(loops[h]))
    return f"+0x{f.instructions[g.blocks[head][0]].address - f.address:x}"


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    build, name = argv[1], argv[2]
    facts_path = os.path.join(build, "totient-kernel-facts")
    facts = code.kernel_facts(facts_path)
    facts_program = code.load(facts_path)
    f = code.function(code.load(os.path.join(build, "totient-ratio")), PARTNER_LOOP)
    places = code.partner_loop_places(f, code.row_bounds(facts))
    fixture = {
        "compiler": name,
        "function": saved(f),
        "statements": {n: saved(code.statement(facts_program, facts, n)) for n in ("step", "zeroed-step")},
        "facts": facts.text,
        "expected": {
            "rows": [list(r) for r in facts.rows],
            "width tests": [f"+0x{a - f.address:x}" for a in places.tests],
            "loop head": partner_loop_head(f, places),
            "rounds": [f"+0x{a - f.address:x}" for a in places.rounds],
            "instructions": len(f.instructions),
        },
    }
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", f"{name}.json")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "w") as stream:
        json.dump(fixture, stream, indent=1)
        stream.write("\n")
    print(out, fixture["expected"])
    return 0


if __name__ == "__main__":
    code.run_check(main)
