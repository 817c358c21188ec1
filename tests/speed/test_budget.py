#!/usr/bin/python3
"""What a budget's check reads of its raised lines and of its history in git,
on saved outputs and on small repositories made here (no build):
fixtures/raise-comparison.txt is the raise's comparison as it quotes it
(A, the code replaced, against B, the change; here the unchanged kernel
against itself), fixtures/speed-gate.txt tests/check_speed.sh's output."""

import os
import shutil
import subprocess
import tempfile
import unittest
from unittest import mock

import budget
import counts

HERE = os.path.dirname(os.path.abspath(__file__))


def fixture(name):
    with open(os.path.join(HERE, "fixtures", name), encoding="utf-8") as file:
        return file.read()


FIRST = ["first ceiling 20 bits: instructions 114.1971, mispredictions 0.01515, timed by hand:",
         "  | timed by hand, before a raise needed its own comparison"]


def raised(ratio, width=20, loss="", source="instructions 114.1971, mispredictions 0.01515", timing=None):
    return ([f"raised {width} bits: from {source} to instructions 120.0, "
             f"mispredictions 0.01515, timed by compare-headers: ratio {ratio}{loss}:"] +
            ["  | " + line for line in (timing or fixture("raise-comparison.txt")).splitlines()])


class RaisedLines(unittest.TestCase):
    """A budget's raised lines, read again by every check."""

    def history(self, lines):
        return budget.check_history("budget.txt", "\n".join(lines) + "\n")

    def test_sound_histories(self):
        row = budget.read_timing(fixture("raise-comparison.txt"))[4]
        self.assertEqual(self.history(FIRST), {20: (114.1971, 0.01515)})
        self.assertEqual(self.history(FIRST + raised(f"{row[20]:.3f}")), {20: (120.0, 0.01515)})
        # Each class on its own width window's row.
        self.assertEqual(self.history(FIRST + raised(f"{row[9]:.3f}", width=9)), {20: (114.1971, 0.01515),
                                                                               9: (120.0, 0.01515)})
        with mock.patch.object(budget, "margin", return_value=1.5):
            self.assertEqual(self.history(FIRST + raised(f"{row[20]:.3f}", loss=", accepted loss")),
                             {20: (120.0, 0.01515)})
        again = "made again, accepted loss: the budget of commit " + "0" * 40 + " replaced by the first ceilings below:"
        self.assertEqual(self.history([again] + FIRST), {20: (114.1971, 0.01515)})

    def test_unsound_histories(self):
        row = budget.read_timing(fixture("raise-comparison.txt"))[4]
        gate = fixture("speed-gate.txt")
        headers = fixture("compare-headers.txt")
        cases = [
            ("a ratio the comparison does not show", FIRST + raised(f"{row[20] + 0.1:.3f}")),
            ("a class the comparison does not time", FIRST + raised(f"{row[20]:.3f}", width=21)),
            ("the timing gate's output: the previous kernel is not the code replaced",
             FIRST + raised("1.025", timing=gate)),
            ("a comparison of two headers as given, not of the commit replaced and the change",
             FIRST + raised("1.026", timing=headers)),
            ("a free-text timing under a raised line", FIRST + raised("1.000", timing="cpu family model load 0")),
            ("the timing gate's output under the comparison's A and B lines",
             FIRST + raised("1.025", timing="\n".join(line for line in fixture("raise-comparison.txt").splitlines()
                                                      if line[:3] in ("A: ", "B: ")) + "\n" + gate)),
            ("the gate's form of a raised line",
             ["raised 20 bits: from instructions 114.1971, mispredictions 0.01515 to instructions 120.0, "
              "mispredictions 0.01515, timed by totient-speed-gate: ratio 1.025:"] +
             ["  | " + line for line in gate.splitlines()]),
            ("a first ceiling after a raise", raised(f"{row[20]:.3f}") + FIRST),
            ("a raised line with no timing under it", FIRST + raised(f"{row[20]:.3f}")[:1]),
            ("a made-again line after the first ceilings",
             FIRST + ["made again, accepted loss: the budget of commit " + "0" * 40 +
                      " replaced by the first ceilings below:"]),
        ]
        for why, lines in cases:
            with self.subTest(why):
                with self.assertRaises(counts.Failure):
                    self.history(lines)
        with self.subTest("a ratio under the raise's margin with no accepted loss"):
            with mock.patch.object(budget, "margin", return_value=1.5):
                with self.assertRaises(counts.Failure):
                    self.history(FIRST + raised(f"{row[20]:.3f}"))

    def test_each_ceiling_within_what_its_lines_allow(self):
        # (why, the 20-bit ceiling's instructions and mispredictions, allowed)
        cases = [
            ("the first ceiling", "114.1971", "0.01515", True),
            ("below it", "113.0000", "0.01000", True),
            ("instructions above it", "114.2000", "0.01515", False),
            ("mispredictions above it", "114.1971", "0.02000", False),
        ]
        for why, instructions, mispredictions, allowed in cases:
            written = (f"ceiling 20 bits: instructions {instructions}, mispredictions {mispredictions}\n" +
                       "\n".join(FIRST) + "\n")
            with self.subTest(why):
                if allowed:
                    budget.check_ceilings_allowed("budget.txt", budget.parse_budget(written), written)
                else:
                    with self.assertRaisesRegex(counts.Failure, "above what its first and raised lines allow"):
                        budget.check_ceilings_allowed("budget.txt", budget.parse_budget(written), written)


def text(ceiling="114.1971", first=FIRST, history=(), loop="470 instructions, sha256 1"):
    return "\n".join([f"partner loop: {loop}", f"ceiling 20 bits: instructions {ceiling}, mispredictions 0.01515"]
                     + list(first) + list(history)) + "\n"


# The root the other release's stages run in has no git, and no history to
# read: there the check says so and passes; the host's stages run these.
@unittest.skipUnless(shutil.which("git"), "git is not installed")
class GitHistory(unittest.TestCase):
    """A budget's versions committed one after another in a repository of
    their own, and what the check of its history says of the last."""

    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.repo = self.work.name
        self.path = os.path.join(self.repo, "tests", "instruction-budget", "GNU-0.txt")
        os.makedirs(os.path.dirname(self.path))
        os.makedirs(os.path.join(self.repo, "src"))
        self.git("init", "-q")
        self.patch = mock.patch.object(budget, "SOURCE", self.repo)
        self.patch.start()

    def tearDown(self):
        self.patch.stop()
        self.work.cleanup()

    def git(self, *words):
        return subprocess.run(["git", "-C", self.repo, "-c", "user.name=t", "-c", "user.email=t@t"] + list(words),
                              check=True, stdout=subprocess.PIPE, text=True).stdout.strip()

    def commit(self, budget_text, kernel="kernel 1\n"):
        """Commits the budget (None: deletes it) and the kernel; its id."""
        with open(os.path.join(self.repo, "src", "coprime.hpp"), "w", encoding="utf-8") as file:
            file.write(kernel)
        if budget_text is None:
            os.remove(self.path)
        else:
            with open(self.path, "w", encoding="utf-8") as file:
                file.write(budget_text)
        self.git("add", "-A")
        self.git("commit", "-q", "--allow-empty", "-m", "a version")
        return self.git("rev-parse", "HEAD")

    def comparison(self, a, a_kernel_commit=None, b_commit="HEAD"):
        """The raise's comparison naming commit A and the blobs of the kernel there and at B."""
        a_blob = self.git("rev-parse", f"{a_kernel_commit or a}:src/coprime.hpp")
        b_blob = self.git("rev-parse", f"{b_commit}:src/coprime.hpp") if b_commit else "b" * 40
        lines = fixture("raise-comparison.txt").splitlines()
        return "\n".join(f"A: src/coprime.hpp of commit {a}, blob {a_blob}" if line.startswith("A: ") else
                         f"B: src/coprime.hpp of the change, blob {b_blob}" if line.startswith("B: ") else line
                         for line in lines)

    def errors(self):
        return budget.check_git_history(self.path)

    def test_sound_histories(self):
        first = self.commit(text())
        self.commit(text(ceiling="113.0"))
        self.assertEqual(self.errors(), [], "a ceiling the ratchet lowered")
        # A raise in the commit that changes the kernel, on the comparison with the code it replaces.
        a = self.git("rev-parse", "HEAD")
        self.git("commit", "-q", "--allow-empty", "-m", "another change, the budget untouched")
        with open(os.path.join(self.repo, "src", "coprime.hpp"), "w", encoding="utf-8") as file:
            file.write("kernel 2\n")
        self.git("add", "-A")
        b_blob = self.git("write-tree") and self.git("rev-parse", ":src/coprime.hpp")
        timing = self.comparison(a, b_commit=None).replace("b" * 40, b_blob)
        self.commit(text(ceiling="120.0", history=raised("1.000", source="instructions 113.0, mispredictions 0.01515",
                                                         timing=timing)), kernel="kernel 2\n")
        self.assertEqual(self.errors(), [], "a raise on the comparison with the code replaced")
        # A raise from the ceiling the update lowered before it, in the same commit.
        a = self.git("rev-parse", "HEAD")
        with open(os.path.join(self.repo, "src", "coprime.hpp"), "w", encoding="utf-8") as file:
            file.write("kernel 3\n")
        self.git("add", "-A")
        timing = self.comparison(a, b_commit=None).replace("b" * 40, self.git("rev-parse", ":src/coprime.hpp"))
        with open(self.path, encoding="utf-8") as file:
            before = file.read()
        rise = raised("1.000", source="instructions 119.0, mispredictions 0.01515", timing=timing)
        rise[0] = rise[0].replace("to instructions 120.0", "to instructions 125.0")
        self.commit(before.replace("ceiling 20 bits: instructions 120.0", "ceiling 20 bits: instructions 125.0") +
                    "\n".join(rise) + "\n", kernel="kernel 3\n")
        self.assertEqual(self.errors(), [], "a raise from the ceiling the ratchet lowered")
        # Deleted, then made again under a line naming the last one there was.
        last = self.git("rev-parse", "HEAD")
        self.commit(None, kernel="kernel 2\n")
        again = f"made again, accepted loss: the budget of commit {last} replaced by the first ceilings below:"
        self.commit(text(ceiling="130.0", first=[again, FIRST[0].replace("114.1971", "130.0"), "  | again"]),
                    kernel="kernel 2\n")
        self.assertEqual(self.errors(), [], "made again with an accepted loss")
        self.assertTrue(first)

    def test_unsound_histories(self):
        # (why, the versions after the first, a word of the error)
        hand = fixture("raise-comparison.txt")  # its A names a commit no repository here holds
        cases = [
            ("first ceilings edited", [text(ceiling="120.0", first=[FIRST[0].replace("114.1971", "120.0"), FIRST[1]])],
             "first ceilings"),
            ("a ceiling raised by hand", [text(ceiling="120.0")], "no raised line"),
            ("a history line taken away", [text(first=FIRST[:1])], "not all kept"),
            ("the budget deleted", [None], "gone"),
            ("deleted and made again with no accepted loss", [None, text(ceiling="130.0",
                                                                         first=[FIRST[0].replace("114.1971", "130.0"),
                                                                                "  | again"])], "made again"),
            ("made again at once, naming no commit", [text(ceiling="130.0", first=[FIRST[0].replace("114.1971", "130.0"),
                                                                                  "  | again"])], "first ceilings"),
            ("a raise on a comparison naming a commit not in the history",
             [text(ceiling="120.0", history=raised("1.000", timing=hand))], "not in the history"),
        ]
        for why, later, word in cases:
            with self.subTest(why):
                self.tearDown()
                self.setUp()
                self.commit(text())
                for version in later:
                    self.commit(version)
                found = self.errors()
                self.assertTrue(any(word in error for error in found), found)

    def test_a_raise_on_the_code_itself_or_on_another_header(self):
        a = self.commit(text())
        cases = [
            ("the change is the code replaced", "kernel 1\n", None),
            ("B is not the header the commit holds", "kernel 2\n", "b" * 40),
        ]
        for why, kernel, b_blob in cases:
            with self.subTest(why):
                timing = self.comparison(a, b_commit="HEAD")
                if b_blob:
                    timing = timing.replace(timing.split("blob ")[-1].split()[0], b_blob)
                self.commit(text(ceiling="120.0", history=raised("1.000", timing=timing)), kernel=kernel)
                self.assertTrue(self.errors())
                self.git("reset", "-q", "--hard", a)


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
                report, over_classes = budget.ratchet({20: self.LINE.format(instructions, mispredictions)},
                                                      {20: self.CEILING})
                self.assertEqual(over_classes, [20] if over else [], report)
                self.assertEqual(len(report), 1)
        report, over_classes = budget.ratchet({20: self.LINE.format("90.0", "0.01")}, {})
        self.assertEqual((over_classes, report), ([20], ["20 bits: no ceiling in the budget"]))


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
