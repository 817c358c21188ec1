#!/usr/bin/python3
"""What --raise-ceiling and each check read of a timing tool's output, and of
a budget's raised lines, on saved outputs (no build): fixtures/speed-gate.txt
is tests/check_speed.sh's output, fixtures/compare-headers.txt the two-header
comparison's (A the previous kernel, B the program's)."""

import os
import tempfile
import unittest
from unittest import mock

import counts
from counts import callgrind  # tools/callgrind.py, on the path counts.py gives

HERE = os.path.dirname(os.path.abspath(__file__))


def fixture(name):
    with open(os.path.join(HERE, "fixtures", name), encoding="utf-8") as file:
        return file.read()


def without(text, start):
    return "\n".join(line for line in text.splitlines() if not line.startswith(start)) + "\n"


class PassMadeOnce(unittest.TestCase):
    def test_a_pass_is_read_again_only_when_nothing_it_rests_on_changed(self):
        jobs = [("class", 8, 128, 256, 1), ("window", "callgrind-high", 999000, 999030, 1)]
        made = {"driver": "d1", "valgrind": "valgrind-3.19.0", "places": {"rounds": [1], "tests": [2]},
                "jobs": [{"use": u, "label": l, "first": f, "last": e, "stride": s, "numbers": []}
                         for u, l, f, e, s in jobs]}
        now = ("d1", "valgrind-3.19.0", {"rounds": [1], "tests": [2]}, jobs)
        # (what differs now, whether the pass is read again)
        cases = [
            ({}, True),
            ({0: "d2"}, False),  # the driver rebuilt
            ({1: "valgrind-3.24.0"}, False),  # another valgrind counts otherwise
            ({2: {"unreadable": "no loop"}}, False),  # the loop's places read otherwise
            ({3: jobs[:1]}, False),  # other classes or windows
            ({3: [("class", 8, 128, 256, 3)] + jobs[1:]}, False),  # another stride
        ]
        for changes, current in cases:
            with self.subTest(changes):
                args = [changes.get(i, value) for i, value in enumerate(now)]
                self.assertEqual(counts.pass_is_current(made, *args), current)
        self.assertFalse(counts.pass_is_current({}, *now))


class Timing(unittest.TestCase):
    def test_the_tools_outputs(self):
        # (tool's output, tool, a row for each width it times and its ratio)
        cases = [
            ("speed-gate.txt", "totient-speed-gate", {16, 17, 18, 19, 20}),
            ("compare-headers.txt", "compare-headers", {16, 19, 20}),
        ]
        for name, tool, widths in cases:
            with self.subTest(name):
                found, processor, load, ratio, rows = counts.read_timing(fixture(name))
                self.assertEqual(found, tool)
                self.assertIn("family 26 model 2", processor)
                self.assertRegex(load, r"^[0-9.]+ [0-9.]+ [0-9.]+$")
                self.assertEqual(set(rows), widths)
                self.assertTrue(all(0.5 < r < 2 for r in rows.values()))
        gate = counts.read_timing(fixture("speed-gate.txt"))
        self.assertEqual(gate[4][20], float(next(line.split()[6] for line in fixture("speed-gate.txt").splitlines()
                                                 if line.startswith("20 "))))

    def test_what_is_not_a_tool_output_fails(self):
        gate = fixture("speed-gate.txt")
        cases = [
            ("four words", "cpu family model load 0\n"),
            ("a hand-written timing", "cpu family 26 model 2 (AMD EPYC), load average 4.7: 6.31 s against 6.46 s\n"),
            ("the gate's output without its processor line", without(gate, "processor:")),
            ("the gate's output without its load line", without(gate, "load average:")),
            ("the gate's output without its table", without(without(gate, "1"), "20 ")),
        ]
        for why, text in cases:
            with self.subTest(why):
                with self.assertRaises(counts.Failure):
                    counts.read_timing(text)


class RaisedLines(unittest.TestCase):
    """A budget's history, read again by every check."""

    def history(self, lines):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as file:
            file.write("\n".join(lines) + "\n")
        try:
            return counts.check_history(file.name)
        finally:
            os.unlink(file.name)

    def gate_raise(self, ratio_written, width=20, loss="", source="instructions 114.1971, mispredictions 0.01515"):
        return ([f"raised {width} bits: from {source} to instructions 120.0, "
                 f"mispredictions 0.01515, timed by totient-speed-gate: ratio {ratio_written}{loss}:"] +
                ["  | " + line for line in fixture("speed-gate.txt").splitlines()])

    def test_sound_histories(self):
        ratio = counts.read_timing(fixture("speed-gate.txt"))[4][20]
        first = ["first ceiling 20 bits: instructions 114.1971, mispredictions 0.01515, timed by hand:",
                 "  | timed by hand, before a raise needed the tool's output"]
        self.assertEqual(self.history(first), {20: (114.1971, 0.01515)})
        self.assertEqual(self.history(first + self.gate_raise(f"{ratio:.3f}")), {20: (120.0, 0.01515)})
        # A new budget's first ceilings: the run's ratio for a class the gate does not time.
        run = counts.read_timing(fixture("speed-gate.txt"))[3]
        self.assertEqual(self.history(self.gate_raise(f"{run:.3f} (the run's)", width=12, source="no ceiling")),
                         {12: (120.0, 0.01515)})
        # A raise of a class narrower than any the gate times rests on the run's ratio.
        self.assertEqual(self.history(self.gate_raise(f"{run:.3f} (the run's)", width=12)), {12: (120.0, 0.01515)})

    def test_unsound_histories(self):
        ratio = counts.read_timing(fixture("speed-gate.txt"))[4][20]
        first = ["first ceiling 20 bits: instructions 114.1971, mispredictions 0.01515, timed by hand:",
                 "  | timed by hand"]
        cases = [
            ("a ratio the timing does not show", self.gate_raise(f"{ratio + 0.1:.3f}")),
            ("a class the timing does not time", self.gate_raise(f"{ratio:.3f}", width=12)),
            ("a free-text timing under a raised line",
             ["raised 20 bits: from instructions 114.1971, mispredictions 0.01515 to instructions 120.0, "
              "mispredictions 0.01515, timed by totient-speed-gate: ratio 1.000:", "  | cpu family model load 0"]),
            ("the old form of a raised line",
             ["raised 20 bits: from no ceiling to instructions 120.0, mispredictions 0.01515, timed:", "  | load 1"]),
            ("the run's ratio for a class that had a ceiling and that the tool times",
             self.gate_raise(f"{counts.read_timing(fixture('speed-gate.txt'))[3]:.3f} (the run's)", width=18)),
            ("a first ceiling after a raise", self.gate_raise(f"{ratio:.3f}") + first),
            ("a raised line with no timing under it", first + [self.gate_raise(f"{ratio:.3f}")[0]]),
        ]
        for why, lines in cases:
            with self.subTest(why):
                with self.assertRaises(counts.Failure):
                    self.history(lines)


class Events(unittest.TestCase):
    """What the pass keeps of each n's dump: tools/fixtures/callgrind-three-dumps.out
    is the partner loop of n = 10, 11, 12, each part's mispredictions all
    conditional (Bcm 22, 10, 9; Bim 0); a dump made up here mispredicts
    indirect branches too, and goes round and begins the width tests at
    addresses of its own."""

    def test_the_mispredictions_are_conditional_and_indirect(self):
        saved = callgrind.parse(os.path.join(counts.SOURCE, "tools", "fixtures", "callgrind-three-dumps.out"))
        kept = [counts.number_counts(n, profile, set(), set()) for n, profile in zip((10, 11, 12), saved)]
        self.assertEqual([(k["n"], k["calls"], k["ir"], k["missed"]) for k in kept],
                         [(10, 1, 267, 22), (11, 1, 524, 10), (12, 1, 331, 9)])
        loop = {0x10: {"Ir": 8}, 0x20: {"Ir": 4}, 0x30: {"Ir": 3}, 0x40: {"Ir": 50}}
        made = callgrind.Profile("--dump-after=" + counts.PARTNER_LOOP, callgrind.EVENTS,
                                 {"Ir": 65, "Bc": 20, "Bcm": 5, "Bi": 3, "Bim": 2}, {counts.PARTNER_LOOP: loop},
                                 {("main", counts.PARTNER_LOOP): 1})
        self.assertEqual(counts.number_counts(10, made, {0x10}, {0x20, 0x30}),
                         {"n": 10, "calls": 1, "ir": 65, "missed": 7, "rounds": 8, "began": 7})


class Ratchet(unittest.TestCase):
    # A class's count line: bits first last stride values tests instructions mispredictions.
    LINE = "20 524288 1000000 23785 21 16004856 {} {}"
    CEILING = (100.0, 0.02, "100.0", "0.02")

    def test_each_class_against_its_ceilings(self):
        # (why, instructions, mispredictions, over)
        cases = [
            ("at the ceilings", "100.0000", "0.02000", False),
            ("below them", "90.0000", "0.01000", False),
            ("instructions within their tolerance", "100.4900", "0.02000", False),
            ("instructions past it", "100.5100", "0.02000", True),
            ("mispredictions within theirs", "100.0000", "0.02190", False),
            ("mispredictions past it", "100.0000", "0.02210", True),
        ]
        for why, instructions, mispredictions, over in cases:
            with self.subTest(why):
                report, over_classes = counts.ratchet({20: self.LINE.format(instructions, mispredictions)},
                                                      {20: self.CEILING})
                self.assertEqual(over_classes, [20] if over else [], report)
                self.assertEqual(len(report), 1)
        report, over_classes = counts.ratchet({20: self.LINE.format("90.0", "0.01")}, {})
        self.assertEqual((over_classes, report), ([20], ["20 bits: no ceiling in the budget"]))


class Impossible(unittest.TestCase):
    """Every n's partner loop runs instructions and mispredicts its exit: a
    count or a ceiling that says otherwise is refused."""

    def test_the_rule(self):
        # (why, instructions, mispredictions, n counted or None for a ceiling, refused)
        cases = [
            ("a count of 21 n", 1_827_000_000, 242_000, 21, False),
            ("a misprediction", 1_000, 1, 21, False),
            ("no mispredictions", 1_000, 0, 21, True),
            ("no instructions", 0, 242_000, 21, True),
            ("no n", 0, 0, 0, True),
            ("a ceiling", 114.1971, 0.01515, None, False),
            ("a ceiling of no mispredictions", 114.1971, 0.0, None, True),
            ("a ceiling of no instructions", 0.0, 0.01515, None, True),
        ]
        for why, instructions, mispredictions, values, refused in cases:
            with self.subTest(why):
                self.assertEqual(counts.impossible(instructions, mispredictions, values) is not None, refused)
        self.assertEqual(counts.impossible_ceilings({19: (120.0, 0.08, "120.0", "0.08"),
                                                     20: (114.1971, 0.0, "114.1971", "0.00000")}),
                         ["20 bits: no mispredictions a test, where every n's partner loop mispredicts its exit"])

    def test_the_count_lines_refuse_them(self):
        # Two classes of the pass's counts, one n each (every n's dump as
        # the pass keeps it); a class of the driver's that the pass did not
        # count at all.
        def job(bits, n, ir, missed, use="class"):
            return {"use": use, "label": bits, "numbers": [{"n": n, "ir": ir, "missed": missed}]}

        classes = {8: (128, 256, 1), 9: (256, 512, 1)}
        cases = [
            ("sound counts, and the ends of a class, which are not its count",
             [job(8, 130, 6400, 70), job(9, 300, 16000, 90), job(9, 257, 100, 1, "ends")], None),
            ("a class with no mispredictions", [job(8, 130, 6400, 70), job(9, 300, 16000, 0)], "9 bits: no mis"),
            ("a class with no instructions", [job(8, 130, 0, 70), job(9, 300, 16000, 90)], "8 bits: no instr"),
            ("a class counted over no n", [job(8, 130, 6400, 70)], "9 bits: counted over no n"),
        ]
        for why, jobs, refused in cases:
            with self.subTest(why), mock.patch.object(counts, "driver_classes", lambda build: classes):
                if refused is None:
                    self.assertEqual(counts.count_lines("build", {"jobs": jobs}),
                                     {8: "8 128 256 1 1 128 50.0000 0.54688", 9: "9 256 512 1 1 298 53.6913 0.30201"})
                else:
                    with self.assertRaisesRegex(counts.Failure, "cannot be right, refused(.|\\n)*" + refused):
                        counts.count_lines("build", {"jobs": jobs})


class Classes(unittest.TestCase):
    def test_derived_from_the_bound(self):
        # The shipped bound: 8 to 20 bits, the last class cut at the bound.
        classes = counts.derived_classes(1_000_000)
        self.assertEqual(sorted(classes), list(range(8, 21)))
        self.assertEqual(classes[20], (524288, 1_000_000))
        self.assertEqual(classes[8], (128, 256))
        # A bound one past a power of two adds the class of that power alone.
        self.assertEqual(max(counts.derived_classes((1 << 20) + 1)), 21)

    def test_pieces_cover_the_progression_once(self):
        for low, high, stride in [(128, 256, 1), (2048, 4096, 3), (524288, 1_000_000, 23785)]:
            with self.subTest(low=low):
                covered = [n for first, last in counts.pieces(low, high, stride) for n in range(first, last, stride)]
                self.assertEqual(covered, list(range(low, high, stride)))


if __name__ == "__main__":
    unittest.main()
