#!/usr/bin/python3
"""What the callgrind pass keeps and counts, on saved dumps and made-up
passes (no build): whether a pass is read again or made again, each n's
events (tools/fixtures/callgrind-three-dumps.out), and the refusal of
counts that cannot be right."""

import os
import unittest
from unittest import mock

import counts
from counts import callgrind  # tools/callgrind.py, on the path counts.py gives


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


if __name__ == "__main__":
    unittest.main()
