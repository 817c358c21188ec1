#!/usr/bin/python3
"""The partner loop as the shape checks find it (code.partner_loops, which
prefix_rows.py and code.partner_loop_places read), on the saved loops of
x86-64 (tests/speed/fixtures/*.json) and of aarch64
(tests/speed/fixtures/aarch64/*.json), where the check once read the step
loop for the partner loop and so passed a row that branches.

The aarch64 fixtures are count_coprime_partners of the test-aarch64 build
(g++ 12) and of the same build by clang++ 14 --target=aarch64-linux-gnu
(CMAKE_CXX_COMPILER clang++-14 and CMAKE_CXX_COMPILER_TARGET
aarch64-linux-gnu in place of the cross g++ in cmake/aarch64-linux-gnu.cmake),
saved by save_fixture.py BUILD NAME qemu-aarch64 -L /usr/aarch64-linux-gnu.
Their heads as objdump -d reads them: g++ 12's partner loop at +0x38 (n | j,
then the both-even test), its step loop at +0x558, inside which g++ splits a
second loop at +0x574 on x < y (cmp w1, w2; b.ls, then b.hi); clang++ 14's
partner loop at +0x34, its step loop at +0x7e0. Each has ten rows, so ten
ways to the step loop, and one test after the last width test, the step
loop's.

  /usr/bin/python3 -m unittest discover -s tests/speed -p 'test_*.py'
"""

import glob
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, HERE)
import machine_code as code  # noqa: E402
import prefix_rows  # noqa: E402


def saved(pattern):
    found = sorted(glob.glob(os.path.join(HERE, "fixtures", pattern)))
    if not found:
        raise AssertionError(f"no fixtures {pattern}")
    out = []
    for path in found:
        with open(path) as stream:
            out.append(json.load(stream))
    return out


def loop(fixture, code_bytes=None):
    s = fixture["function"]
    return code.function_from_bytes(code.PARTNER_LOOP, int(s["address"], 16),
                                    code_bytes or bytes.fromhex(s["bytes"]),
                                    machine=fixture.get("machine", "EM_X86_64"))


def rows(fixture):
    return len(code.parse_facts(fixture["facts"]).rows)


def bounds(fixture):
    return code.row_bounds(code.parse_facts(fixture["facts"]))


def at(f, g, block):
    return f"+0x{f.instructions[g.blocks[block][0]].address - f.address:x}"


def longest_row(f, fixture, last_run=False):
    """The longest block on a way from the partner loop's head to a step
    loop's: a row's straight run of steps. With last_run, of those that do
    not end in a conditional jump, so that no width test follows (clang++ 14
    on aarch64 runs 24 steps of the two widest rows, then tests which it is)."""
    g, loops, around, _ = code.partner_loops(f, bounds(fixture))
    ((head, steps),) = around.items()
    inside = set().union(*(loops[h] for h in steps))
    on_way, work = set(), list(steps)
    while work:
        for p in g.predecessors[work.pop()]:
            if p in loops[head] and p not in inside and p not in on_way and p != head:
                on_way.add(p)
                work.append(p)
    runs = [b for b in on_way if not (last_run and code.conditional(f.instructions[g.blocks[b][-1]]))]
    return max(runs, key=lambda b: len(g.blocks[b])), g, head


def replaced(f, k, new):
    """f's bytes with instruction k's replaced by new, of the same length."""
    i = f.instructions[k]
    assert len(new) == i.size, (i.mnemonic, new.hex())
    start = i.address - f.address
    return f.code[:start] + new + f.code[start + i.size:]


def b_eq(f, k, to):
    """aarch64's b.eq from instruction k to address to."""
    offset = (to - f.instructions[k].address) // 4
    return (0x54000000 | (offset & 0x7FFFF) << 5).to_bytes(4, "little")


def branch_over_next(f, fixture):
    """f with a conditional jump in the middle of its longest row, over the
    instruction after it: a step that branches over part of itself."""
    block, g, _ = longest_row(f, fixture)
    middle = list(g.blocks[block])[len(g.blocks[block]) // 2:-1]
    if f.machine == "EM_AARCH64":
        k = middle[0]
        return replaced(f, k, b_eq(f, k, f.instructions[k + 2].address))
    # je over its own padding and the next instruction.
    k = middle[0]
    pad = f.instructions[k].size - 2
    return replaced(f, k, bytes([0x74, pad + f.instructions[k + 1].size]) + b"\x90" * pad)


class PartnerLoop(unittest.TestCase):
    def test_the_partner_loop_of_every_saved_build(self):
        # The head the graph finds is the one saved, which for x86-64 the
        # callgrind checks counted (n - 2 rounds) and for aarch64 objdump
        # shows; from it, a way a row to the step loop and its one test.
        for fixture in saved("*.json") + saved("aarch64/*.json"):
            with self.subTest(fixture["compiler"], machine=fixture.get("machine", "EM_X86_64")):
                f = loop(fixture)
                g, _, nest, _ = code.partner_loops(f, bounds(fixture))
                ((head, steps),) = nest.items()
                self.assertEqual(at(f, g, head), fixture["expected"]["loop head"])
                lines, status = prefix_rows.check(f, rows(fixture), bounds(fixture))
                self.assertEqual((lines, status), ([
                    f"the partner loop at 0x{f.address + int(fixture['expected']['loop head'], 16):x} in"
                    f" {code.PARTNER_LOOP}: {rows(fixture)} ways for {rows(fixture)} rows, at most 1 test after"
                    " the last width test"], 0))

    def test_the_aarch64_facts(self):
        for fixture in saved("aarch64/*.json"):
            with self.subTest(fixture["compiler"]):
                f = loop(fixture)
                expected = fixture["expected"]
                self.assertEqual(len(f.instructions), expected["instructions"])
                g, loops, around, _ = code.partner_loops(f, bounds(fixture))
                ((head, steps),) = around.items()
                self.assertEqual([at(f, g, h) for h in steps], expected["step loop heads"])
                self.assertEqual(prefix_rows.ways_through(f, g, loops[head], head, {h: loops[h] for h in steps}),
                                 (expected["ways to the step loop"], expected["tests after the last width test"]))
                self.assertEqual(expected["ways to the step loop"], rows(fixture))

    def test_a_step_loop_split_in_two_is_not_the_partner_loop(self):
        # g++ 12 on aarch64 nests a loop in the step loop: the innermost loop
        # and the smallest around it are the step loop's own, one way from
        # the one to the other, which the check refuses as no prefix.
        (fixture,) = [x for x in saved("aarch64/*.json") if x["compiler"] == "g++-12"]
        f = loop(fixture)
        g, loops, around, _ = code.partner_loops(f, bounds(fixture))
        ((head, (step,)),) = around.items()
        (nested,) = [h for h in loops if loops[h] < loops[step]]
        self.assertEqual(at(f, g, nested), "+0x574")
        self.assertEqual(prefix_rows.ways_through(f, g, loops[step], step, {nested: loops[nested]})[0], 1)
        lines, status = prefix_rows.check(f, rows(fixture) + 1, bounds(fixture))
        self.assertEqual(status, 1)
        self.assertIn("10 ways from its head to the step loop, for 11 rows of the prefix table: these are not the"
                      " prefix's rows", "\n".join(lines))


class WidthTests(unittest.TestCase):
    # aarch64's cmp holds 12 bits, shifted by 0 or 12: g++ 12 compares with
    # registers it sets to the bounds before the partner loop, clang++ 14
    # with shifted immediates. A register is a bound only where one movz or
    # movn of it writes it, before the cmp on every way there.
    BOUNDS = {0x200, 0x20000, 0x1FFFF}

    def test_the_width_tests(self):
        cases = [
            # why, code (little-endian words), {offset: bound}
            ("cmp w2, #0x200; cmp w2, #0x20, lsl #12", "5f000871" "5f804071" "c0035fd6", {0: 0x200, 4: 0x20000}),
            ("movn w7, #0xfffe, lsl #16; cmp w2, w7", "c7ffbf12" "5f00076b" "c0035fd6", {4: 0x1FFFF}),
            ("a register written again: movz w9, #0x200; cmp w2, w9; mov w9, w3",
             "09408052" "5f00096b" "e903032a" "c0035fd6", {}),
            ("a mov that one way passes by: cbz w0, 1f; movz w8, #0x200; 1: cmp w2, w8",
             "40000034" "08408052" "5f00086b" "c0035fd6", {}),
            ("a shifted register: movz w8, #0x200; cmp w2, w8, lsl #1", "08408052" "5f04086b" "c0035fd6", {}),
        ]
        for why, hex_bytes, want in cases:
            with self.subTest(why):
                f = code.function_from_bytes("f", 0x1000, bytes.fromhex(hex_bytes), machine="EM_AARCH64")
                self.assertEqual({4 * k: v for k, v in code.width_tests(f, self.BOUNDS).items()}, want)

    def test_the_first_width_tests_of_the_saved_builds(self):
        # As objdump -d reads them: g++ 12's cmp w2, w7 (w7 = 0x1ffff, set at
        # +0x18), clang++ 14's cmp w11, #0x20, lsl #12.
        first = {"g++-12": ["+0x64"], "clang++-14": ["+0x40"]}
        for fixture in saved("aarch64/*.json"):
            with self.subTest(fixture["compiler"]):
                f = loop(fixture)
                tests = code.partner_loops(f, bounds(fixture)).tests
                self.assertEqual([f"+0x{f.instructions[k].address - f.address:x}" for k in tests],
                                 first[fixture["compiler"]])


class RowsThatBranch(unittest.TestCase):
    def test_a_row_that_branches_fails(self):
        for fixture in saved("*.json") + saved("aarch64/*.json"):
            with self.subTest(fixture["compiler"], machine=fixture.get("machine", "EM_X86_64")):
                f = loop(fixture)
                lines, status = prefix_rows.check(loop(fixture, branch_over_next(f, fixture)), rows(fixture),
                                                  bounds(fixture))
                self.assertEqual(status, 1, "\n".join(lines))
                self.assertRegex("\n".join(lines), r": (1[1-9]|[2-9]\d|\d{3,}) ways from its head to the step loop,"
                                 r" for 10 rows of the prefix table: a row branches")

    def test_a_row_that_can_be_left_fails(self):
        # A conditional jump from a row back to the partner loop's head, as a
        # test that ends the row early would be.
        for fixture in saved("aarch64/*.json"):
            with self.subTest(fixture["compiler"]):
                f = loop(fixture)
                block, g, head = longest_row(f, fixture, last_run=True)
                k = g.blocks[block][len(g.blocks[block]) // 2]
                changed = loop(fixture, replaced(f, k, b_eq(f, k, f.instructions[g.blocks[head][0]].address)))
                lines, status = prefix_rows.check(changed, rows(fixture), bounds(fixture))
                self.assertEqual(status, 1, "\n".join(lines))
                self.assertIn("2 conditional jumps after the last width test on one way", "\n".join(lines))


if __name__ == "__main__":
    unittest.main()
