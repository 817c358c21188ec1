#!/usr/bin/python3
"""The reader of the build's code (tools/machine_code.py) and the partner
loop's check, on saved code: no build needed, a few seconds.

The fixtures (tests/speed/fixtures/*.json, written by save_fixture.py) are the
partner loops of release builds by g++ 12, g++ 14, clang++ 14 and clang++ 19,
and of g++ 12 with -mbmi2 (each row's first step zeroes its count register),
with the facts their graph must give: the first width tests, the loop's head
and where a round begins, which the callgrind checks of those builds counted
(rounds n - 2, width tests once a pair not both even).

  /usr/bin/python3 -m unittest discover -s tests/speed -p 'test_*.py'
"""

import contextlib
import glob
import io
import json
import os
import sys
import unittest
from unittest import mock

import capstone

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, HERE)
import machine_code as code  # noqa: E402
import extract_function  # noqa: E402
import partner_loop  # noqa: E402
import prefix_rows  # noqa: E402
import shipped_loop  # noqa: E402


def fixtures():
    found = sorted(glob.glob(os.path.join(HERE, "fixtures", "*.json")))
    if len(found) < 4:
        raise AssertionError(f"the fixtures of the four compilers are not all there: {found}")
    for path in found:
        with open(path) as stream:
            yield json.load(stream)


def decoded(saved, name="count_coprime_partners(unsigned int)", address=None):
    start = int(saved["address"], 16) if address is None else address
    return code.function_from_bytes(name, start, bytes.fromhex(saved["bytes"]))


def offsets(f, addresses):
    return [f"+0x{a - f.address:x}" for a in addresses]


def one(hex_bytes, address=0x1000):
    return code.function_from_bytes("f", address, bytes.fromhex(hex_bytes)).instructions[0]


class InstructionClasses(unittest.TestCase):
    # The rule the copies disagreed on, from capstone's groups: loop* and
    # jrcxz are conditional jumps; ret, ud2, hlt and int3 end fall-through;
    # a call does not.
    def test_classes(self):
        cases = [
            # bytes, jump, conditional, call, return, stops
            ("7405", True, True, False, False, False),        # je
            ("eb03", True, False, False, False, True),        # jmp
            ("e2fe", True, True, False, False, False),        # loop
            ("e3fe", True, True, False, False, False),        # jrcxz
            ("c3", False, False, False, True, True),          # ret
            ("f3c3", False, False, False, True, True),        # repz ret
            ("0f0b", False, False, False, False, True),       # ud2
            ("f4", False, False, False, False, True),         # hlt
            ("cc", False, False, False, False, True),         # int3
            ("ffe0", True, False, False, False, True),        # jmp rax
            ("e800000000", False, False, True, False, False),  # call
            ("0f42c1", False, False, False, False, False),    # cmovb
        ]
        for hex_bytes, *want in cases:
            i = one(hex_bytes)
            with self.subTest(i.mnemonic):
                self.assertEqual([bool(code.jump(i)), code.conditional(i), bool(code.call(i)), bool(code.ret(i)),
                                  code.stops(i)], want)

    def test_flags_written_from_the_decoder(self):
        for hex_bytes, writes in (("3d00800000", True), ("f30fbcc8", True), ("89c1", False), ("0f42c1", False),
                                  ("8d4801", False)):
            with self.subTest(hex_bytes):
                self.assertEqual(code.writes_flags(one(hex_bytes)), writes)

    def test_indirect_jump_is_unreadable(self):
        f = code.function_from_bytes("f", 0x1000, bytes.fromhex("ffe0"))
        with self.assertRaises(code.Unreadable):
            code.graph(f)


class Aarch64Classes(unittest.TestCase):
    # capstone 4.0.2 puts BL in group JUMP alone, and CBZ and TBZ read their
    # register as an operand, not implicitly: the aarch64 rule.
    def test_classes(self):
        cases = [
            # bytes (little-endian words), jump, conditional, call, return, stops, target
            ("41000054", True, True, False, False, False, 0x1008),   # b.ne
            ("41000034", True, True, False, False, False, 0x1008),   # cbz w1
            ("41000036", True, True, False, False, False, 0x1008),   # tbz w1, #0
            ("02000014", True, False, False, False, True, 0x1008),   # b
            ("02000094", False, False, True, False, False, 0x1008),  # bl
            ("20001fd6", True, False, False, False, True, None),     # br x1
            ("c0035fd6", False, False, False, True, True, None),     # ret
            ("2000811a", False, False, False, False, False, None),   # csel
        ]
        for hex_bytes, *want in cases:
            i = code.function_from_bytes("f", 0x1000, bytes.fromhex(hex_bytes), machine="EM_AARCH64").instructions[0]
            with self.subTest(i.mnemonic):
                self.assertEqual([bool(code.jump(i)), code.conditional(i), bool(code.call(i)), bool(code.ret(i)),
                                  code.stops(i), code.target(i)], want)

    def test_a_call_grouped_as_a_jump_alone(self):
        # capstone 5 groups BL as a call, 4.0.2 as a jump alone: as 4.0.2
        # reads it, BL is still a call (the jump that writes the link
        # register), and B, which writes none, still none.
        class JumpAlone:
            def __init__(self, i):
                self.i = i

            def __getattr__(self, name):
                return getattr(self.i, name)

            def group(self, group):
                if group == capstone.CS_GRP_CALL:
                    return False
                if group == capstone.CS_GRP_JUMP:
                    return self.i.group(capstone.CS_GRP_JUMP) or self.i.group(capstone.CS_GRP_CALL)
                return self.i.group(group)

        for hex_bytes, is_call in (("02000094", True), ("02000014", False)):
            i = code.function_from_bytes("f", 0x1000, bytes.fromhex(hex_bytes), machine="EM_AARCH64").instructions[0]
            with self.subTest(i.mnemonic):
                self.assertEqual(bool(code.call(JumpAlone(i))), is_call)


class PrefixRows(unittest.TestCase):
    # A partner loop of two rows, chosen by cmp edi, 4; jb, each falling into
    # the step loop at 0x11 (sub eax, 1; cmp eax, 1; ja); the latch at 0x19.
    # In the first, the row at 0x0a holds test eax, eax; je 0x11, a branch
    # over its last step; in the second those bytes are NOPs.
    BRANCHING = "83ff04" "7205" "83c001" "eb07" "85c0" "7403" "83c002" "83e801" "83f801" "77f8" "83ef01" "75e2" "c3"
    STRAIGHT = BRANCHING.replace("85c07403", "90909090")

    def ways(self, hex_bytes):
        f = code.function_from_bytes("f", 0x1000, bytes.fromhex(hex_bytes))
        g, loops, around, _ = code.partner_loops(f, self.BOUNDS)
        ((head, heads),) = around.items()
        return prefix_rows.ways_through(f, g, loops[head], head, {h: loops[h] for h in heads})

    def test_a_row_that_branches_has_more_ways_than_rows(self):
        self.assertEqual(self.ways(self.STRAIGHT), (2, 0))
        self.assertEqual(self.ways(self.BRANCHING)[0], 3)

    # Two rows chosen by cmp edi, 4; jb; the first then leaves the partner
    # loop on each of its test eax, eax; je (to the ret), which stand after
    # the last width test as a row that can be left; then both rows go on
    # to the step loop (sub eax, 1; cmp eax, 1; ja), whose test is not on
    # the way; the latch is sub edi, 1; jne.
    LEAVING = {0: "83ff04720583c001eb0383c00283e80183f80177f883ef0175e6c3",
               1: "83ff04720983c00185c07412eb0383c00283e80183f80177f883ef0175e2c3",
               2: "83ff04720d83c00185c0741685c07412eb0383c00283e80183f80177f883ef0175dec3"}
    # A table whose steps change from 2 bits to 3: the bounds 4 and 3.
    STEPS = "".join(f"steps {w} {4 if w < 3 else 5}\n" for w in range(1, 33))
    BOUNDS = code.row_bounds(code.parse_facts(STEPS))

    def check(self, hex_bytes, rows=2):
        """The check's status and output on the code given as the partner loop."""
        f = code.function_from_bytes(code.PARTNER_LOOP, 0x1000, bytes.fromhex(hex_bytes))
        facts = self.STEPS + "".join(f"row {8 * (k + 1)} {k + 4}\n" for k in range(rows))
        out = io.StringIO()
        with mock.patch.object(prefix_rows.code, "load", lambda path: None), \
                mock.patch.object(prefix_rows.code, "function", lambda program, name: f), \
                contextlib.redirect_stdout(out):
            status = prefix_rows.main(["prefix_rows.py", "made-up", "", "printf", facts])
        return status, out.getvalue()

    def test_tests_after_the_last_width_test(self):
        for tests, (ways, most) in ((0, (2, 0)), (1, (2, 1)), (2, (2, 2))):
            with self.subTest(tests=tests):
                self.assertEqual(self.ways(self.LEAVING[tests]), (ways, most))

    def test_the_verdicts(self):
        # (why, code, rows of the table, status, what the check says)
        cases = [
            ("a way a row", self.STRAIGHT, 2, 0, "2 ways for 2 rows, at most 0 test after the last width test"),
            ("one test after the rows, the step loop's place", self.LEAVING[1], 2, 0, "at most 1 test after"),
            ("two tests after the rows", self.LEAVING[2], 2, 1, "2 conditional jumps after the last width test"),
            ("a row that branches", self.BRANCHING, 2, 1, "3 ways from its head to the step loop, for 2 rows"),
            ("a way a row, with fewer rows in the table", self.STRAIGHT, 1, 1, "2 ways from its head"),
        ]
        for why, hex_bytes, rows, status, said in cases:
            with self.subTest(why):
                got, out = self.check(hex_bytes, rows)
                self.assertEqual(got, status, out)
                self.assertIn(said, out)

    def test_the_saved_release_loops_have_a_way_a_row(self):
        for fixture in fixtures():
            with self.subTest(fixture["compiler"]):
                f = decoded(fixture["function"])
                rows = len(code.parse_facts(fixture["facts"]).rows)
                g, loops, around, _ = code.partner_loops(f, code.row_bounds(code.parse_facts(fixture["facts"])))
                self.assertTrue(around)
                for head, heads in around.items():
                    ways, most = prefix_rows.ways_through(f, g, loops[head], head, {h: loops[h] for h in heads})
                    self.assertLessEqual(ways, rows)
                    self.assertLessEqual(most, 1)


class Graph(unittest.TestCase):
    # A counted loop: 0: xor eax,eax; 2: add eax,1; 5: cmp eax,10; 8: jne 2;
    # 10: ret. And two entries into one cycle, which has no head.
    LOOP = "31c0" "83c001" "83f80a" "75f8" "c3"
    NO_HEAD = "85ff" "7404" "ffc0" "eb02" "ffc8" "3d0a000000" "75f5" "ebf1" "c3"

    def test_blocks_dominators_and_loop(self):
        f = code.function_from_bytes("f", 0x1000, bytes.fromhex(self.LOOP))
        g = code.graph(f)
        self.assertEqual([[f.instructions[k].address - 0x1000 for k in b] for b in g.blocks], [[0], [2, 5, 8], [10]])
        self.assertEqual(code.dominators(g), {0: 0, 1: 0, 2: 1})
        self.assertEqual(code.natural_loops(g), {1: {1}})

    def test_a_cycle_with_two_entries_has_no_head(self):
        f = code.function_from_bytes("f", 0x1000, bytes.fromhex(self.NO_HEAD))
        with self.assertRaises(code.Unreadable):
            code.natural_loops(code.graph(f))

    def test_cycle_avoiding(self):
        f = code.function_from_bytes("f", 0x1000, bytes.fromhex(self.LOOP))
        self.assertIsNotNone(code.cycle_avoiding(f, lambda i: False))
        self.assertIsNone(code.cycle_avoiding(f, lambda i: i.address == 0x1002))


class SavedPartnerLoops(unittest.TestCase):
    def test_the_graph_finds_the_facts(self):
        for fixture in fixtures():
            with self.subTest(fixture["compiler"]):
                f = decoded(fixture["function"])
                facts = code.parse_facts(fixture["facts"])
                expected = fixture["expected"]
                self.assertEqual([list(r) for r in facts.rows], expected["rows"])
                self.assertEqual(len(f.instructions), expected["instructions"])
                places = code.partner_loop_places(f, code.row_bounds(facts))
                self.assertEqual(offsets(f, places.tests), expected["width tests"])
                self.assertEqual(offsets(f, places.rounds), expected["rounds"])
                g = code.graph(f)
                heads = [offsets(f, [f.instructions[g.blocks[h][0]].address])[0] for h in code.natural_loops(g)]
                self.assertIn(expected["loop head"], heads)

    def test_the_partner_loop_inside_another(self):
        # 0x0: mov edi, 100 (the loop over n, whose latch is at 0x26); the
        # partner loop's head at 0x5 leaves on test edi, edi; je, and a
        # round goes on at 0x9 to the width test cmp edi, 5; two rows, the
        # step loop at 0x16, and the latch at 0x1e. callgrind counts the
        # rounds and the width tests at 0x9, not at 0x5 nor at 0x0; the
        # loop over n holds the partner loop as the partner loop holds the
        # step loop, and only the width test tells the partner loop.
        f = code.function_from_bytes("f", 0x1000, bytes.fromhex(
            "bf64000000" "85ff" "741a" "83ff05" "7205" "83c001" "eb03" "83c002" "83e801" "83f801" "77f8" "83ef01"
            "ebe2" "83ee01" "75d8" "c3"))
        self.assertEqual(code.partner_loop_places(f, {5}), code.Places((0x1009,), (0x1009,)))
        g, _, nest, _ = code.partner_loops(f, {5})
        self.assertEqual({f.instructions[g.blocks[h][0]].address: [f.instructions[g.blocks[s][0]].address for s in steps]
                          for h, steps in nest.items()}, {0x1005: [0x1016]})

    def check(self, fixture, facts=None):
        facts = facts or code.parse_facts(fixture["facts"])
        step = code.texts(decoded(fixture["statements"]["step"], "step"), "sized")
        zeroed = code.texts(decoded(fixture["statements"]["zeroed-step"], "zeroed-step"), "sized")
        return partner_loop.check({partner_loop.PARTNER_LOOP: decoded(fixture["function"])}, facts, step, zeroed)

    def test_the_steps_as_assembled(self):
        for fixture in fixtures():
            with self.subTest(fixture["compiler"]):
                lines, status = self.check(fixture)
                self.assertEqual(status, 0, "\n".join(lines))

    def test_a_table_that_differs_from_the_code_fails(self):
        # The table one step shorter at 16 and 17 bits than the code runs (the
        # bounds between the rows stay where they are): code and table differ
        # as when the row is built one step shorter than the table says.
        for fixture in fixtures():
            with self.subTest(fixture["compiler"]):
                facts = code.parse_facts(fixture["facts"])
                steps = {**facts.steps, 16: facts.steps[16] - 1, 17: facts.steps[17] - 1}
                lines, status = self.check(fixture, facts._replace(steps=steps))
                self.assertEqual(status, 1)
                self.assertIn("16 to 17 bits (wider from 32768 to 131071): 12 steps in the table, 12 run as assembled",
                              "\n".join(lines))
                self.assertEqual(sum(" bits (wider from " in line for line in lines), 1, "\n".join(lines))

    def test_a_row_the_code_does_not_part_fails(self):
        # The table one step shorter at 24 and 25 bits, parting the row of 22
        # to 25 bits where the code tests no bound.
        for fixture in fixtures():
            with self.subTest(fixture["compiler"]):
                facts = code.parse_facts(fixture["facts"])
                steps = {**facts.steps, 24: facts.steps[24] - 1, 25: facts.steps[25] - 1}
                lines, status = self.check(fixture, facts._replace(steps=steps))
                self.assertEqual(status, 1)
                self.assertIn("no width test compares with 2^23, where the table's rows part at 24 bits",
                              "\n".join(lines))

    def test_the_first_step_as_the_build_makes_it(self):
        # A build with BMI2 zeroes the count register in each row's first
        # step, one without does not: read the other way, every loop fails.
        for fixture in fixtures():
            with self.subTest(fixture["compiler"]):
                facts = code.parse_facts(fixture["facts"])
                lines, status = self.check(fixture, facts._replace(zero_count_first=not facts.zero_count_first))
                self.assertEqual(status, 1, "\n".join(lines))

    def test_listing_does_not_depend_on_the_address(self):
        for fixture in fixtures():
            with self.subTest(fixture["compiler"]):
                here = decoded(fixture["function"])
                moved = decoded(fixture["function"], address=here.address + 0x4321)
                self.assertEqual(code.listing(here), code.listing(moved))
                self.assertIsNone(code.first_difference(here, moved))
                self.assertRegex(code.digest(code.listing(here)), r"^\d+ instructions, sha256 [0-9a-f]{64}$")

    def test_first_difference_names_the_instruction(self):
        fixture = next(fixtures())
        shipped = decoded(fixture["function"])
        changed = bytearray(shipped.code)
        k = 30
        at = shipped.instructions[k].address - shipped.address
        # A different immediate or register in one instruction: flip the
        # ModRM's register bits of a two-operand instruction.
        while len(shipped.instructions[k].bytes) != 2:
            k += 1
            at = shipped.instructions[k].address - shipped.address
        changed[at + 1] ^= 0x08
        counted = code.function_from_bytes(shipped.name, shipped.address, bytes(changed))
        lines, status = shipped_loop.compare(shipped, counted, "counted", "shipped")
        self.assertEqual(status, 1)
        self.assertIn(f"instruction {k + 1}, at +0x{at:x}", "\n".join(lines))


class Listing(unittest.TestCase):
    # mov eax, 5; add eax, -1; cmp edi, 0x8000; mov ecx, edi; shr eax, cl;
    # lea rdx, [rsi+rdi*4+8]; imul edx, edx, 3; jne (to the first); ret:
    # five immediates, each of its own value, one negative.
    SMALL = "b805000000" "83c0ff" "81ff00800000" "89f9" "d3e8" "488d54be08" "6bd203" "75e4" "c3"
    LISTED = ["mov r1:32, 0x5", "add r1:32, 0xffffffff", "cmp r2:32, 0x8000", "mov ecx, r2:32", "shr r1:32, cl",
              "lea r3:64, 64:[r4:64+r2:64*4+0x8]", "imul r3:32, r3:32, 0x3", "jne L0", "ret"]

    def small(self, hex_bytes=SMALL, address=0x1000, ranges=()):
        return code.function_from_bytes("f", address, bytes.fromhex(hex_bytes), ranges=ranges)

    def test_every_operand_as_written(self):
        self.assertEqual(code.texts(self.small(), "numbered"), self.LISTED)
        self.assertEqual(code.listing(self.small()), "\n".join(self.LISTED) + "\n")
        self.assertTrue(code.digest(code.listing(self.small())).startswith("9 instructions, sha256 "))

    def test_an_address_of_a_fixed_program_reads_as_addr(self):
        # mov eax, 0x401000 (inside the program's sections); mov eax, 0x600000 (outside).
        f = self.small("b800104000" "b800006000" "c3", 0x401000, [(0x400000, 0x500000)])
        self.assertEqual(code.texts(f, "numbered")[:2], ["mov r1:32, addr", "mov r1:32, 0x600000"])

    def test_first_difference(self):
        # (why, the second function's bytes, the difference from SMALL)
        cases = [
            ("the same code", self.SMALL, None),
            ("one immediate another", self.SMALL.replace("b805", "b806", 1), (0, "mov eax, 0x5", "mov eax, 0x6")),
            ("the last immediate another", self.SMALL.replace("6bd203", "6bd204"),
             (6, "imul edx, edx, 0x3", "imul edx, edx, 0x4")),
            ("one instruction more", self.SMALL + "c3", (9, "(nothing)", "ret")),
            ("one instruction fewer", self.SMALL[:-2], (8, "ret", "(nothing)")),
        ]
        for why, other, difference in cases:
            with self.subTest(why):
                self.assertEqual(code.first_difference(self.small(), self.small(other)), difference)


class HasInstruction(unittest.TestCase):
    # tzcnt ecx, edi; ret in an executable section, bsf ecx, edi in data.
    def test_only_what_the_code_holds(self):
        sections = (code.Section(".text", 0x1000, 5, bytes.fromhex("f30fbccf" "c3"), True),
                    code.Section(".rodata", 0x2000, 3, bytes.fromhex("0fbccf"), False))
        program = code.Program("made-up", (), sections, {}, "EM_X86_64", False)
        for mnemonic, held in (("tzcnt", True), ("ret", True), ("bsf", False), ("lzcnt", False)):
            with self.subTest(mnemonic):
                self.assertEqual(code.has_instruction(program, mnemonic), held)


class CopiedCode(unittest.TestCase):
    # The timing gate runs a copy of the partner loop: only code that needs
    # nothing outside itself may be copied.
    def test_what_a_copy_may_hold(self):
        for hex_bytes, copyable in (("31c083c00175fbc3", True),        # a loop within, ret
                                    ("e800000000c3", False),            # a call
                                    ("488d0500000000c3", False),        # data by its own address
                                    ("e900100000", False),              # a jump out (tail call)
                                    ("ffe0", False)):                   # an indirect jump
            with self.subTest(hex_bytes):
                f = code.function_from_bytes("f", 0x1000, bytes.fromhex(hex_bytes))
                self.assertEqual(not extract_function.outside(f), copyable)
        for fixture in fixtures():
            with self.subTest(fixture["compiler"]):
                self.assertEqual(extract_function.outside(decoded(fixture["function"])), [])


class Names(unittest.TestCase):
    def test_the_kernel_function_rule(self):
        for name, kernel in (("is_coprime(unsigned int, unsigned int)", True),
                             ("gcd(unsigned int, unsigned int)", True),
                             ("trailing_zeros(unsigned int)", True),
                             ("void stein_steps<4, 0, false>(unsigned int&, unsigned int&)", True),
                             ("stein_prefix_rows(unsigned int&, unsigned int&)", True),
                             ("count_coprime_partners(unsigned int)", False),
                             ("unsigned int count_partners_with<&(previous_is_coprime(unsigned int, unsigned int))>(unsigned int)", False),
                             ("main", False)):
            with self.subTest(name):
                self.assertEqual(code.kernel_function(name), kernel)
        self.assertEqual(code.base_name("void stein_decide<&(stein_prefix(unsigned int))>(unsigned int)"), "stein_decide")


if __name__ == "__main__":
    unittest.main()
