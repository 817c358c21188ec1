"""The shared readers of tools/tables.py, each on the forms the lab's tools print."""

import json
import os
import sys
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
sys.path.insert(0, os.path.join(TOP, "tools"))
import tables  # noqa: E402

FIXTURE = os.path.join(TOP, "tests/report-summary")


def fixture(name):
    with open(os.path.join(FIXTURE, name), encoding="utf-8") as file:
        return file.read()


class Median(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (values, median, why)
            ([3.0], 3.0, "one value is its own median"),
            ([5.0, 1.0, 3.0], 3.0, "the middle of the sorted values, not of the order given"),
            ([6.84, 4.95, 6.12, 5.0], 5.56, "an even count: the mean of the two middle values"),
            ([2.0, 2.0, 1.0, 9.0], 2.0, "equal middle values"),
            ([-0.1, 0.1, 0.0], 0.0, "negative values sort below zero"),
        ]
        for values, expected, why in cases:
            with self.subTest(why):
                self.assertAlmostEqual(tables.median(values), expected, places=12)

    def test_no_values_is_an_error(self):
        with self.assertRaises(ValueError):
            tables.median([])


class HeadedRows(unittest.TestCase):
    def test_columns_are_read_by_name_wherever_they_stand(self):
        # The same figures with the columns in another order give the same rows.
        one = "x\nfigure window value\nclock - 3.30\nstep_tzcnt - 3.14\n"
        other = "x\nvalue figure window\n3.30 clock -\n3.14 step_tzcnt -\n"
        self.assertEqual(tables.headed_rows(one, "figure"), tables.headed_rows(other, "value"))
        self.assertEqual(tables.headed_rows(one, "figure")[1], {"figure": "step_tzcnt", "window": "-", "value": "3.14"})

    def test_the_last_column_keeps_its_spaces_and_a_short_line_ends_the_table(self):
        text = ("reference_cycles_per_test: 25.9\nprobe cost_percent description\n"
                "nop_1 +0.9 1 NOP\nwaiting_alu_1 +13.8 1 ALU op waiting on the chain\n\nafter: the table\n")
        rows = tables.headed_rows(text, "probe")
        self.assertEqual([row["description"] for row in rows], ["1 NOP", "1 ALU op waiting on the chain"])

    def test_the_header_is_the_line_that_begins_with_the_name(self):
        # "figure" inside a sentence is no header; a text without the header has no rows.
        self.assertEqual(tables.headed_rows("the figure below\nfigure value\nclock 3\n", "figure"),
                         [{"figure": "clock", "value": "3"}])
        self.assertEqual(tables.headed_rows("no table here\n", "figure"), [])

    def test_a_tool_output_of_the_fixture(self):
        rows = tables.headed_rows(fixture("02.step_latency"), "figure")
        self.assertEqual(len(rows), 6)
        self.assertEqual(rows[5]["value"], "36.61")


class Where(unittest.TestCase):
    def test_the_three_lines_and_unknown_for_a_missing_one(self):
        self.assertEqual(tables.where(fixture("08.predict")),
                         {"processor": "AuthenticAMD, AMD EPYC, family 26 model 2", "compiler": "GNU 12.2.0",
                          "setting": "Release -O3 -DNDEBUG"})
        self.assertEqual(tables.where("compiler: GNU 14.2.0\nsetting: Release -O3\n")["processor"], "unknown")

    def test_cpuinfo(self):
        cpuinfo = ("processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 26\nmodel\t\t: 2\n"
                   "model name\t: AMD EPYC\nflags\t\t: fpu\n\nprocessor\t: 1\nmodel\t\t: 99\n")
        self.assertEqual(tables.processor_description(cpuinfo), "AuthenticAMD, AMD EPYC, family 26 model 2")
        # "model" is not "model name", and the first processor's line wins.
        self.assertEqual(tables.cpuinfo_field("model", cpuinfo), "2")
        self.assertEqual(tables.cpuinfo_field("stepping", cpuinfo), "unknown")


class Names(unittest.TestCase):
    def test_slug(self):
        cases = [("AMD EPYC-family-26-model-2-GNU 12.2.0", "amd-epyc-family-26-model-2-gnu-12.2.0"),
                 ("Intel(R) Xeon(R) Gold 6338", "intel-r-xeon-r-gold-6338"),
                 ("Clang 19.1.7 ", "clang-19.1.7")]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(tables.slug(text), expected)


class Markdown(unittest.TestCase):
    def test_cells(self):
        self.assertEqual(tables.cells("| a | b c |  |"), ["a", "b c", ""])
        self.assertTrue(tables.is_delimiter_row("|---|:---:|"))
        self.assertFalse(tables.is_delimiter_row("| figure | median |"))


class Json(unittest.TestCase):
    def test_only_the_median_aggregates_of_google_benchmark(self):
        # The fixture holds mean and stddev aggregates beside the medians, each with another per_test.
        medians = tables.benchmark_medians(fixture("04.bench"))
        self.assertEqual(sorted(medians), ["program/high", "single_chain/high"])
        self.assertEqual(medians["program/high"]["per_test"], 8.5e-09)

    def test_benchmark_windows_in_the_suite_s_order_whatever_the_output_s(self):
        # Random interleaving reports the benchmarks in any order; family_index is the order of registration.
        def run(*names):
            return json.dumps({"benchmarks": [{"run_name": name, "family_index": index} for name, index in names]})
        cases = [
            (run(("program/low", 12), ("previous/middle", 7), ("program/high", 0), ("program/middle", 6)),
             ["high", "middle", "low"]),
            # The chained and range benchmarks are no headline window's.
            (run(("chained/program/high", 18), ("range/program/1000", 30), ("plain/low", 15)), ["low"]),
        ]
        for text, windows in cases:
            self.assertEqual(tables.benchmark_windows(text), windows)

    def test_hyperfine_times_in_the_order_run(self):
        self.assertEqual(tables.hyperfine_times(fixture("07.hyperfine_json")),
                         [("line 40000, program", [6.84, 4.95, 6.12, 5.0]),
                          ("line 40000, plain", [19.79, 18.62, 18.88])])


SPEED_FIXTURES = os.path.join(TOP, "tests/speed/fixtures")


def speed_fixture(name):
    with open(os.path.join(SPEED_FIXTURES, name), encoding="utf-8") as file:
        return file.read()


def without(text, start):
    return "\n".join(line for line in text.splitlines() if not line.startswith(start)) + "\n"


class Timing(unittest.TestCase):
    """The timing tools' outputs as the budget reads them: the gate's, the
    two-header comparison's over the headline windows and over width windows."""

    def test_the_tools_outputs(self):
        # (tool's output, tool, a row for each width it times)
        cases = [
            ("speed-gate.txt", "totient-speed-gate", set(range(16, 21))),
            ("compare-headers.txt", "compare-headers", {16, 19, 20}),
            ("raise-comparison.txt", "compare-headers", set(range(8, 21))),
        ]
        for name, tool, widths in cases:
            with self.subTest(name):
                found, processor, load, ratio, rows = tables.read_timing(speed_fixture(name))
                self.assertEqual(found, tool)
                self.assertIn("family 26 model 2", processor)
                self.assertRegex(load, r"^[0-9.]+ [0-9.]+ [0-9.]+$")
                self.assertEqual(set(rows), widths)
                self.assertTrue(all(0.5 < r < 2 for r in rows.values()))
        gate = tables.read_timing(speed_fixture("speed-gate.txt"))
        self.assertEqual(gate[4][20], float(next(line.split()[6] for line in speed_fixture("speed-gate.txt").splitlines()
                                                 if line.startswith("20 "))))
        widths = tables.read_timing(speed_fixture("raise-comparison.txt"))
        self.assertEqual(widths[4][9], float(next(line.split()[4] for line in
                                                  speed_fixture("raise-comparison.txt").splitlines()
                                                  if line.startswith("width-9 "))))

    def test_what_is_not_a_tool_output_fails(self):
        gate = speed_fixture("speed-gate.txt")
        cases = [
            ("four words", "cpu family model load 0\n"),
            ("a hand-written timing", "cpu family 26 model 2 (AMD EPYC), load average 4.7: 6.31 s against 6.46 s\n"),
            ("the gate's output without its processor line", without(gate, "processor:")),
            ("the gate's output without its load line", without(gate, "load average:")),
            ("the gate's output without its table", without(without(gate, "1"), "20 ")),
            ("a ratio that is no number", speed_fixture("compare-headers.txt").replace(" 1.026 ", " 1,026 ")),
        ]
        for why, text in cases:
            with self.subTest(why):
                with self.assertRaises(ValueError):
                    tables.read_timing(text)


if __name__ == "__main__":
    unittest.main()
