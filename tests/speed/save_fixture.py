#!/usr/bin/python3
"""Saves a build's partner loop as a fixture of the reader's tests: the bytes
of count_coprime_partners with its address, totient-kernel-facts' output,
and the facts the graph finds in it, offsets from the function's start: the
partner loop's head and the step loops' (code.partner_loops), the ways from
the one to the others and the most tests after the last width test on one
(prefix_rows.py). Of an x86-64 release build (tests/speed/fixtures/NAME.json)
also the bytes of the kernel's step statements, the first width tests and
where the rounds begin; check those against the callgrind checks' report of
the same build (rounds and width tests) before committing a fixture. Of an
aarch64 build (tests/speed/fixtures/aarch64/NAME.json), whose kernel facts
run behind EMULATOR, check the heads against objdump -d of the function.

  save_fixture.py BUILD-DIR NAME [EMULATOR...]
"""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import machine_code as code  # noqa: E402  (tools/machine_code.py)
import prefix_rows  # noqa: E402

PARTNER_LOOP = code.PARTNER_LOOP


def saved(f):
    return {"address": f"0x{f.address:x}", "bytes": f.code.hex()}


def offset(f, address):
    return f"+0x{address - f.address:x}"


def loop_facts(f, bounds):
    """The partner loop's head, its step loops' heads, the ways from the one
    to the others and the most tests after the last width test, as
    prefix_rows.py reads them."""
    g, loops, partners, _ = code.partner_loops(f, bounds)
    if len(partners) != 1:
        raise code.Unreadable(f"{len(partners)} partner loops, where a fixture keeps one")
    ((head, steps),) = partners.items()
    ways, most = prefix_rows.ways_through(f, g, loops[head], head, {h: loops[h] for h in steps})

    def at(b):
        return offset(f, f.instructions[g.blocks[b][0]].address)

    return {"loop head": at(head), "step loop heads": [at(h) for h in steps], "ways to the step loop": ways,
            "tests after the last width test": most}


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    build, name, emulator = argv[1], argv[2], argv[3:]
    facts_path = os.path.join(build, "totient-kernel-facts")
    facts = code.parse_facts(subprocess.run(emulator + [facts_path], capture_output=True, text=True,
                                            check=True).stdout)
    f = code.function(code.load(os.path.join(build, "totient-ratio")), PARTNER_LOOP)
    fixture = {"compiler": name, "machine": f.machine, "function": saved(f), "facts": facts.text,
               "expected": {"rows": [list(r) for r in facts.rows], **loop_facts(f, code.row_bounds(facts)),
                            "instructions": len(f.instructions)}}
    where = os.path.join(HERE, "fixtures")
    if f.machine == "EM_X86_64":
        facts_program = code.load(facts_path)
        fixture["statements"] = {n: saved(code.statement(facts_program, facts, n)) for n in ("step", "zeroed-step")}
        places = code.partner_loop_places(f, code.row_bounds(facts))
        fixture["expected"]["width tests"] = [offset(f, a) for a in places.tests]
        fixture["expected"]["rounds"] = [offset(f, a) for a in places.rounds]
    else:
        where = os.path.join(where, "aarch64")
    out = os.path.join(where, f"{name}.json")
    os.makedirs(where, exist_ok=True)
    with open(out, "w") as stream:
        json.dump(fixture, stream, indent=1)
        stream.write("\n")
    print(out, fixture["expected"])
    return 0


if __name__ == "__main__":
    code.run_check(main)
