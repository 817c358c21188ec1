#!/usr/bin/python3
"""What tests/doc_commands.py reads as a document's commands, and what it does not."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import doc_commands  # noqa: E402

# The project's programs, as project_executables() would find them.
PROGRAMS = {"bench/lab", "tests/check_speed.sh"}


def commands(text):
    return list(doc_commands.commands_in(text, PROGRAMS))


class Commands(unittest.TestCase):
    def test_fenced_sh_blocks(self):
        cases = [
            # A sh block's lines are commands, a continued line one command with its spaces collapsed.
            ("```sh\ncmake --workflow --preset test\nbench/lab report \\\n  --quick out\n```\n",
             [(2, "cmake --workflow --preset test", False), (3, "bench/lab report --quick out", False)]),
            # Comments and blank lines are none.
            ("```sh\n# first\n\ncat /proc/loadavg\n```\n", [(4, "cat /proc/loadavg", False)]),
            # A block of another kind is output, not commands, even when it looks like one.
            ("```\ncmake --workflow --preset test\n```\n", []),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(commands(text), expected)

    def test_code_spans(self):
        cases = [
            # A project program or a known command, with its arguments.
            ("Run `bench/lab plot --quick` now.\n", [(1, "bench/lab plot --quick", False)]),
            ("then `taskset -c 2 bench/lab report doc/processors`.\n",
             [(1, "taskset -c 2 bench/lab report doc/processors", False)]),
            # A program's path alone names it.
            ("see `tests/check_speed.sh`.\n", [(1, "tests/check_speed.sh", True)]),
            # So does a program with one subcommand alone; with more, it is a command.
            ("`bench/lab report` and `bench/lab report DIR`\n",
             [(1, "bench/lab report", True), (1, "bench/lab report DIR", False)]),
            # A program removed from the tree is still a command the document gives.
            ("`bench/gone.sh 3`\n", [(1, "bench/gone.sh 3", False)]),
            # A build program, and a table's escaped bar read as a bar.
            ("| `build/release/totient-bench --benchmark_filter='^(a\\|b)/'` |\n",
             [(1, "build/release/totient-bench --benchmark_filter='^(a|b)/'", False)]),
            # A span that runs on to the next line of its paragraph, at the line it begins.
            ("text\nmore (`cmake --workflow --preset\ncomplete`, pinned)\n",
             [(2, "cmake --workflow --preset complete", False)]),
            # A tool's name alone, an option, a file that is not a program: no command.
            ("`cmake`, `--quick`, `src/coprime.hpp`, `tests/report-summary`\n", []),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(commands(text), expected)

    def test_history_sections_are_exempt(self):
        text = ("## History\n\n`bench/old.sh 1`\n\n### Detail\n\n`bench/older.sh`\n\n"
                "## Usage\n\n`bench/lab table doc`\n")
        self.assertEqual(commands(text), [(11, "bench/lab table doc", False)])


class LabCommands(unittest.TestCase):
    def test_which_commands_must_be_run(self):
        cases = [
            ("bench/lab report doc/processors", True),
            ("taskset -c 2 build/release/totient-predict", True),
            ("hyperfine -N 'bench/lab time-to-line build/release/totient-ratio 40000'", True),
            # The program itself, and the checks that CI runs as stages, may be covered elsewhere.
            ("stdbuf -oL build/release/totient-ratio | head -n 3", False),
            ("tests/speed/partner_loop.py build/release/totient-ratio build/release/totient-kernel-facts", False),
            ("cmake --workflow --preset release", False),
        ]
        for command, lab in cases:
            with self.subTest(command=command):
                self.assertEqual(doc_commands.is_lab(command, PROGRAMS), lab)


class Fixtures(unittest.TestCase):
    def test_what_an_entry_sets_up_and_needs_first(self):
        # (run lines, fixtures set up, fixtures required): an entry that reads a pass made
        # while it runs, or a report not yet written, would race its fixture or fail.
        cases = [
            (["cat /proc/loadavg"], set(), set()),
            (["objdump -d build/release/totient-ratio"], set(), {"build release"}),
            (["(cd \"$SCRATCH/tree\" && tests/speed/budget.py build/release-portable --update)"], set(),
             {"build release-portable", "pass build/release-portable"}),
            (["tests/speed/counts.py figures build/release"], set(), {"build release", "pass build/release"}),
            (["(cd \"$SCRATCH/tree\" && tests/check_doc_figures.sh --write)"], set(), {"pass build/release"}),
            (["in_report 'build/release/totient-prefix-sweep 1'"], set(), {"build release", "report"}),
            (["x=1; in_report 'bench/lab where'"], set(), {"report"}),
            (['cp -r doc/processors "$REPORTS"', 'taskset -c "$CORE" bench/lab report --quick "$REPORTS"'],
             {"report"}, set()),
            # A report written elsewhere is no fixture of the entries that read the quick one.
            (['taskset -c "$CORE" bench/lab report --quick "$SCRATCH/processors"'], set(), set()),
        ]
        for lines, setup, required in cases:
            with self.subTest(lines=lines):
                self.assertEqual(doc_commands.fixtures_of({"run": lines}), (setup, required))


if __name__ == "__main__":
    unittest.main()
