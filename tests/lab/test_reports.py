"""The report's readers, its summary arithmetic and the table of the
reports (tools/reports.py), on the saved tool outputs of tests/report-summary
and on small reports made here."""

import json
import os
import shutil
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
sys.path.insert(0, os.path.join(TOP, "tools"))
import reports  # noqa: E402

FIXTURE = os.path.join(TOP, "tests/report-summary")


def fixture(name):
    with open(os.path.join(FIXTURE, name), encoding="utf-8") as file:
        return file.read()


def report(compiler, summary_rows, hand=""):
    """A report as bench/lab report writes it, cut down to what the table reads."""
    rows = "".join(f"| {name} | {median} | {rng} | 3 |\n" for name, median, rng in summary_rows)
    return (f"# AuthenticAMD, AMD EPYC, family 26 model 2\n\n| | |\n|---|---|\n"
            f"| processor | AuthenticAMD, AMD EPYC, family 26 model 2 |\n"
            f"| compiler | {compiler} (build/release) |\n| date | 2026-12-25 20:21 UTC |\n"
            f"| load average at the start | 0.00 0.13 1.28 (1, 5 and 15 minutes) |\n"
            f"| load average at the end | 1.00 0.94 1.13 |\n\n## Summary\n\n"
            f"| figure | median | range | runs |\n|---|---|---|---|\n{rows}\n## Cycles\n\nbody\n\n"
            f"{reports.HAND_MARKER}\n{hand}")


class Summary(unittest.TestCase):
    def test_the_fixture_gives_the_summary_worked_out_by_hand(self):
        # No figure's first run is its median; one figure has four runs; the
        # benchmark JSON holds mean and stddev beside the medians; a ratio is
        # of each run's own medians (their median 2.500, not 2.439).
        self.assertEqual(reports.summary_of_directory(FIXTURE), fixture("summary.md"))

    def test_decimals_are_the_most_precise_value_s(self):
        summary = reports.summary_of([("x (s)", "1.5"), ("x (s)", "2.25"), ("x (s)", "3")])
        self.assertIn("| x (s) | 2.25 | 1.50 to 3.00 | 3 |", summary)

    def test_a_file_no_reader_reads_stops_it(self):
        with tempfile.TemporaryDirectory() as directory:
            shutil.copy(os.path.join(FIXTURE, "01.step_latency"), directory)
            open(os.path.join(directory, "02.unknown_tool"), "w").close()
            with self.assertRaisesRegex(ValueError, "02.unknown_tool"):
                reports.summary_of_directory(directory)
            os.remove(os.path.join(directory, "02.unknown_tool"))
            with open(os.path.join(directory, "02.predict"), "w", encoding="utf-8") as file:
                file.write("processor: x\n")
            with self.assertRaisesRegex(ValueError, "no figures read"):
                reports.summary_of_directory(directory)


class Readers(unittest.TestCase):
    def test_bench_ratios_are_of_one_run_s_medians(self):
        self.assertEqual(reports.read_bench(fixture("04.bench")),
                         [("program, high (ns a test)", "8.500"), ("single-chain, high (ns a test)", "19.000"),
                          ("single-chain / program, high", "2.235")])

    def test_each_figure_under_its_own_name(self):
        # A run of totient-step-latency whose every figure has a value of its
        # own, and the two-header comparison (A the previous kernel, B the
        # current one), whose ratio is A's time over B's as printed.
        latency = ("processor: x\nfigure window first last value unit\nclock - - - 3.30 GHz\n"
                   "step_tzcnt - - - 3.14 cycles\nstep_bsf - - - 3.62 cycles\n"
                   "program_free high 999000 999004 5.10 cycles_per_test\n"
                   "program_chained low 40000 40100 36.64 cycles_per_test\n"
                   "single_chain_in_flight high 999000 999004 1.05 tests\n")
        self.assertEqual(reports.read_step_latency(latency),
                         [("clock (GHz)", "3.30"), ("step with TZCNT (cycles)", "3.14"),
                          ("step with BSF (cycles)", "3.62"), ("program, high: free (cycles a test)", "5.10"),
                          ("program, low: chained (cycles a test)", "36.64"),
                          ("single-chain, high: tests in flight", "1.05")])
        self.assertEqual(reports.read_compare_headers(fixture("09.compare_headers")),
                         [("previous / current, high (8 positions)", "1.037"),
                          ("previous / current, low (8 positions)", "0.980")])

    def test_predict_reads_a_pass_by_its_names(self):
        text = "pass 1: complete run 4000.5 s, to line 100000 30.25 s\n"
        self.assertEqual(reports.read_predict(text), [("predicted time to line 100000 (s)", "30.25"),
                                                      ("predicted complete run (s)", "4000.5")])
        with self.assertRaisesRegex(ValueError, "a pass without"):
            reports.read_predict("pass 1: to line 99999 3 s, complete run 4 s\n")

    def test_probes_and_prefix_sweep(self):
        probes = ("reference_cycles_per_test: 25.9\nprobe cost_percent lowest_percent highest_percent description\n"
                  "nop_2 +4.5 4.1 4.9 2 NOPs\nnone -0.1 -0.2 0.1 none: the probes' operands only\n")
        self.assertEqual(reports.read_probes(probes), [("probes: the unchanged step (cycles a test)", "25.9"),
                                                       ("probe, 2 NOPs (% a test)", "4.5"),
                                                       ("probe, none: the probes' operands only (% a test)", "-0.1")])
        sweep = ("width first last tests mean_steps row_steps program_over_row best_length ns_by_length\n"
                 "8 193 225 6608 4.45 4 1.047 5 2:3.38,4:2.94,5:2.75\n")
        self.assertEqual(reports.read_prefix_sweep(sweep),
                         [("prefix sweep, 8 bits: fastest length (steps)", "5"),
                          ("prefix sweep, 8 bits: row of 4 steps over the fastest (% more)", "6.9"),
                          ("prefix sweep, 8 bits: program / row (8 positions)", "1.047")])


    def test_plain_step_ratio_is_of_one_run_s_two_times(self):
        def hyperfine(*runs):
            return json.dumps({"results": [{"command": name, "times": times} for name, times in runs]})
        self.assertEqual(reports.read_plain_step(hyperfine(("line 40000, assembly step", [5.0]),
                                                           ("line 40000, plain step", [7.25]))),
                         [("time to line 40000, assembly step (s)", "5.00"),
                          ("time to line 40000, plain step (s)", "7.25"),
                          ("plain step / assembly step, time to line 40000", "1.450")])
        # A ratio needs one time of each, from the same run.
        for runs in [(("line 40000, assembly step", [5.0]),),
                     (("line 40000, assembly step", [5.0, 5.1]), ("line 40000, plain step", [7.0, 7.1]))]:
            with self.subTest(runs=runs), self.assertRaisesRegex(ValueError, "one run each"):
                reports.read_plain_step(hyperfine(*runs))


class Reports(unittest.TestCase):
    def test_a_report_is_named_after_its_processor_and_its_compiler(self):
        names = {reports.report_name("AMD EPYC", "26", "2", compiler) for compiler in ("GNU 12.2.0", "GNU 14.2.0")}
        self.assertEqual(names, {"amd-epyc-family-26-model-2-gnu-12.2.0.md", "amd-epyc-family-26-model-2-gnu-14.2.0.md"})

    def test_the_table_names_each_row_s_compiler(self):
        with tempfile.TemporaryDirectory() as directory:
            for compiler, step in (("GNU 12.2.0", "3.03"), ("GNU 14.2.0", "3.10")):
                name = reports.report_name("AMD EPYC", "26", "2", compiler)
                with open(os.path.join(directory, name), "w", encoding="utf-8") as file:
                    file.write(report(compiler, [("step with TZCNT (cycles)", step, f"{step} to 3.20"),
                                                 ("predicted complete run (s)", "4297.3", "4050.0 to 4513.9")]))
            rows = reports.table_of(directory).splitlines()[2:]
        self.assertEqual(len(rows), 2)
        self.assertTrue(rows[0].startswith("| [AuthenticAMD, AMD EPYC, family 26 model 2]"
                                           "(amd-epyc-family-26-model-2-gnu-12.2.0.md) | GNU 12.2.0 | 3.03 (3.03 to 3.20) |"))
        self.assertIn("| GNU 14.2.0 | 3.10 (3.10 to 3.20) |", rows[1])
        self.assertIn("| 2026-12-25 (0.00 to 1.00) | not measured | not measured | 4297.3 (4050.0 to 4513.9) s |",
                      rows[1])

    def test_measured_runs_are_the_current_kernel_s_rows_of_the_hand_part(self):
        hand = ("\n## Complete runs measured (written by hand)\n\n| kernel | date | conditions | wall time |\n"
                "|---|---|---|---|\n| current | 2026-12-25, 13:17 UTC | pinned | 4,510 s (1 h 15 min) |\n"
                "| c56fdbd's release binary | 2026-12-25 | beside it | 4,135 s |\n")
        text = report("GNU 12.2.0", [], hand)
        self.assertTrue(reports.table_row("r.md", text).endswith("| not measured | 4,510 s (2026-12-25) |"))
        self.assertEqual(reports.hand_part(text), hand)
        self.assertEqual(reports.report_compiler(text), "GNU 12.2.0")
        self.assertIsNone(reports.hand_part("# no marker\n"))

    def test_the_table_goes_between_the_markers_only(self):
        readme = f"# Processors\n\nabove\n{reports.TABLE_BEGIN}\nold table\n{reports.TABLE_END}\nbelow\n"
        self.assertEqual(reports.readme_with_table(readme, "new\n"),
                         f"# Processors\n\nabove\n{reports.TABLE_BEGIN}\nnew\n{reports.TABLE_END}\nbelow\n")
        with self.assertRaisesRegex(ValueError, "marker lines"):
            reports.readme_with_table("# no markers\n", "new\n")


if __name__ == "__main__":
    unittest.main()
