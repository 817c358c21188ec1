#!/usr/bin/python3
"""What --raise-ceiling and each check read of a timing tool's output, and of
a budget's raised lines, on saved outputs (no build): fixtures/speed-gate.txt
is tests/check_speed.sh's output, fixtures/compare-headers.txt the two-header
comparison's (A the previous kernel, B the program's)."""

import os
import tempfile
import unittest

import counts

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
