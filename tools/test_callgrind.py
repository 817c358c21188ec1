#!/usr/bin/python3
"""The reader of callgrind's output, on saved output (no build, no valgrind):
tools/fixtures/callgrind-three-dumps.out is totient-callgrind-window program
10 13 under --branch-sim=yes --toggle-collect=count_coprime_partners
--dump-after=count_coprime_partners --combine-dumps=yes, with callgrind's
default compression of names and positions: a part for each n (10, 11, 12)
and one at the program's end."""

import os
import tempfile
import textwrap
import unittest

import callgrind

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "fixtures", "callgrind-three-dumps.out")
PARTNER_LOOP = "count_coprime_partners(unsigned int)"


def parse_text(text):
    with tempfile.NamedTemporaryFile("w", suffix=".out", delete=False) as file:
        file.write(textwrap.dedent(text))
    try:
        return callgrind.parse(file.name)
    finally:
        os.unlink(file.name)


class SavedRun(unittest.TestCase):
    """Each part's own costs add up to the totals callgrind wrote: a reader
    that counted the inclusive cost after calls= again, or misread a
    relative position or a compressed name, would not."""

    def setUp(self):
        self.profiles = callgrind.parse(FIXTURE)

    def test_a_part_for_each_call_and_one_at_the_end(self):
        self.assertEqual([p.trigger for p in self.profiles],
                         ["--dump-after=" + PARTNER_LOOP] * 3 + ["Program termination"])
        self.assertEqual([p.calls_of(PARTNER_LOOP) for p in self.profiles], [1, 1, 1, 0])

    def test_own_costs_add_up_to_the_totals(self):
        # (part, Ir, Bc, Bcm) as the file's totals: lines give them.
        for part, ir, bc, bcm in [(0, 267, 33, 22), (1, 524, 55, 10), (2, 331, 41, 9), (3, 0, 0, 0)]:
            profile = self.profiles[part]
            self.assertEqual(profile.events, callgrind.EVENTS)
            self.assertEqual((profile.totals["Ir"], profile.totals["Bc"], profile.totals["Bcm"]), (ir, bc, bcm))
            for event in callgrind.EVENTS:
                own = sum(profile.function_total(name, event) for name in profile.costs)
                self.assertEqual(own, profile.totals[event], (part, event))
                self.assertEqual(profile.function_total(PARTNER_LOOP, event), profile.totals[event])

    def test_relative_positions_read_as_addresses(self):
        # The loop's entry is 0x1890 (calls=1 0x1890); every address counted
        # lies in the function, a few hundred bytes from it.
        counts = self.profiles[0].address_counts(PARTNER_LOOP)
        self.assertEqual(counts[0x1890], 1)
        self.assertTrue(all(0x1890 <= address < 0x1890 + 0x1000 for address in counts))


class Format(unittest.TestCase):
    """The cases of the format a saved run may not show."""

    def test_cost_lines(self):
        # (why, positions and cost lines of fn=f, f's Ir by address)
        cases = [
            ("absolute", "0x10 3\n0x14 2\n", {0x10: 3, 0x14: 2}),
            ("relative both ways and the same again", "0x20 1\n+4 2\n-2 5\n* 1\n", {0x20: 1, 0x24: 2, 0x22: 6}),
            ("trailing events left out are zero", "0x30\n", {0x30: 0}),
        ]
        for why, body, expected in cases:
            with self.subTest(why):
                profile, = parse_text("events: Ir Bc\nfn=f\n" + body + "totals: 0\n")
                self.assertEqual(profile.address_counts("f"), expected)

    def test_a_call_cost_is_the_callees(self):
        profile, = parse_text("""\
            events: Ir
            fn=(1) caller
            0x10 2
            cfn=(2) callee
            calls=3 0x100
            0x14 900
            0x18 1
            fn=(2)
            0x100 300
            totals: 303
            """)
        self.assertEqual(profile.address_counts("caller"), {0x10: 2, 0x18: 1})
        self.assertEqual(profile.function_total("callee", "Ir"), 300)
        self.assertEqual(profile.calls, {("caller", "callee"): 3})

    def test_a_name_in_parentheses_is_a_name(self):
        # callgrind's own "(below main)", uncompressed, is no "(id)".
        profile, = parse_text("events: Ir\nfn=(below main)\n0x10 1\nfn=(3) f\n0x20 2\nfn=(3)\n0x20 1\n")
        self.assertEqual(profile.address_counts("(below main)"), {0x10: 1})
        self.assertEqual(profile.address_counts("f"), {0x20: 3})

    def test_what_is_not_callgrind_output_fails(self):
        cases = [
            ("no events line", "fn=f\n0x10 1\n"),
            ("a name used before it is given", "events: Ir\nfn=(7)\n0x10 1\n"),
            ("a cost line that is not numbers", "events: Ir\nfn=f\n0x10 many\n"),
        ]
        for why, text in cases:
            with self.subTest(why):
                with self.assertRaises(callgrind.CallgrindError):
                    parse_text(text)


class Outputs(unittest.TestCase):
    """A run's files in the order callgrind wrote them: a dump for each of
    twelve calls, callgrind.out.1 to .12, whose names sort .10, .11, .12
    before .2 as text, then the part at the program's end."""

    def test_dumps_beyond_nine_in_the_order_written(self):
        with tempfile.TemporaryDirectory() as directory:
            for k in range(1, 13):
                with open(os.path.join(directory, f"callgrind.out.{k}"), "w", encoding="utf-8") as file:
                    file.write(f"desc: Trigger: --dump-after=f\nevents: Ir\nfn=f\n0x10 {k}\ntotals: {k}\n")
            with open(os.path.join(directory, "callgrind.out"), "w", encoding="utf-8") as file:
                file.write("desc: Trigger: Program termination\nevents: Ir\ntotals: 0\n")
            with open(os.path.join(directory, "valgrind.log"), "w", encoding="utf-8") as file:
                file.write("==1== Callgrind, a call-graph generating cache profiler\n")
            profiles = callgrind.read_outputs(directory)
        self.assertEqual([p.totals["Ir"] for p in profiles], list(range(1, 13)) + [0])
        self.assertEqual([p.address_counts("f") for p in profiles[:12]], [{0x10: k} for k in range(1, 13)])
        self.assertEqual(profiles[-1].trigger, "Program termination")


class Split(unittest.TestCase):
    """The split into odd and both-even pairs, on counts made up so that the
    answer is known: 10 tests, 4 both even; a path of 3 instructions run by
    every test and 2 run only by both-even pairs; the odd pairs' 6 tests
    run 60 more instructions."""

    def test_split(self):
        counts = {1: 10, 2: 10, 3: 10, 4: 4, 5: 4, 6: 60}
        split = callgrind.split_counts(counts, 10, 4)
        self.assertEqual(split.both_even_path, (3, 2))
        self.assertAlmostEqual(split.per_test, (30 + 8 + 60) / 10)
        self.assertAlmostEqual(split.odd_pairs, (98 - 4 * 5) / 6)

    def test_pair_counts(self):
        # n = 9: 7 tests, none both even; n = 10: 8 tests, the 4 even partners 2, 4, 6, 8.
        self.assertEqual(callgrind.pair_counts([9, 10]), (15, 4))


class Pool(unittest.TestCase):
    def test_results_in_the_order_of_the_jobs(self):
        self.assertEqual(callgrind.pool(list(range(50)), lambda x: x * x), [x * x for x in range(50)])


if __name__ == "__main__":
    unittest.main()
