#!/usr/bin/python3
"""The machine code of a function, copied into a file for the timing gate
(totient-speed-gate runs it from there), after checking that it runs
wherever it is copied: no call, no operand relative to its own address, every
jump within it.

  extract_function.py PROGRAM NAME OUT      NAME as c++filt writes it

Status 0 writes OUT; 1 fails with the reason.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import machine_code as code  # noqa: E402  (tools/machine_code.py)


def outside(f):
    """The instructions that would reach the wrong place from a copy."""
    end = f.address + len(f.code)
    found = []
    for i in f.instructions:
        t = code.target(i)
        relative = any(op.type == code.x86.X86_OP_MEM and op.mem.base == code.x86.X86_REG_RIP for op in i.operands)
        leaves = (code.jump(i) and (t is None or not f.address <= t < end))
        if code.call(i) or relative or leaves:
            found.append(i)
    return found


def main(argv):
    if len(argv) != 4:
        print(f"usage: {argv[0]} PROGRAM NAME OUT", file=sys.stderr)
        return 2
    program = code.load(argv[1])
    if program.machine != "EM_X86_64":
        print(f"{argv[1]} is not x86-64 code: the gate copies x86-64 code only")
        return 1
    f = code.function(program, argv[2])
    if f is None:
        print(f"{argv[1]} has no function {argv[2]}: the compiler expanded it where it is called, or it is gone.")
        return 1
    bad = outside(f)
    if bad:
        print(f"{argv[2]} of {argv[1]} needs more than its own code, so no copy of it runs as it does:")
        for i in bad[:5]:
            print(f"  {i.address:x}\t{i.mnemonic} {i.op_str}")
        return 1
    with open(argv[3], "wb") as out:
        out.write(f.code)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
