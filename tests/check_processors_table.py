#!/usr/bin/python3
"""Checks the processor reports in DIR and their table:
- the table in DIR/README.md, between its two marker lines, is what
  `bench/lab table --write DIR` prints there from the reports: a report
  written again, or one added, without the table printed again fails here,
  and the difference is shown;
- the part of each report written by hand (after the line that ends its
  generated part) names the summary's figures instead of restating them: a
  number there that is one of the summary's medians or range ends, as
  rounded where it is written, fails, with its line. It reads the prose, a
  paragraph at a time, and the tables, and compares each number with the
  figures of its unit: one written with a unit after it (" s", " ns",
  " cycles", " GHz", "%", " steps", or after the range it begins, as in
  "32.31 to 33.85 s") with the figures in that unit, one with none ("2.509
  times") with the ratios and counts; those of three significant digits or
  more, or two for seconds. So that a number of something else cannot meet
  a summary's figure by chance, code, dates, clock times, commits, numbers
  that continue a word or a version (x86-64, g++ 12.2.0), what follows
  "load average" up to the next ")", ";" or ". ", a table's load average
  column, and tables with a column of dates or times ("date", "when": runs
  measured by hand, such as the complete runs, each at its own time) are not
  read. A figure written twice goes stale once the report is written again
  and its hand part is kept.

  tests/check_processors_table.py [DIR]   (default doc/processors)
"""

import difflib
import os
import re
import shutil
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tools"))
import reports  # noqa: E402
import tables  # noqa: E402

UNITS = (("s", r"\(s\)$"), ("ns", r"\(ns "), ("cycles", r"\(cycles"), ("GHz", r"\(GHz\)"), ("%", r"\(% "),
         ("steps", r"\(steps\)"))
UNIT_AFTER = (("s", r" s([^a-z]|$)"), ("ns", r" ns([^a-z]|$)"), ("cycles", r" cycles"), ("GHz", r" GHz"),
              ("%", r" ?%"), ("steps", r" steps"))


def unit_of(name):
    """A figure's unit, from its name; "" for ratios and counts."""
    return next((unit for unit, pattern in UNITS if re.search(pattern, name)), "")


def summary_values(text):
    """Each median and range end of a report's summary: (name, value, unit)."""
    values = []
    for name, median, rng in reports.summary_figures(text):
        if name.startswith("-"):
            continue
        for value in [median] + rng.split(" to ")[:2]:
            if re.fullmatch(r"-?[0-9]+(\.[0-9]+)?", value):
                values.append((name, float(value), unit_of(name)))
    return values


def without_load(text):
    """TEXT without what follows each "load average" up to the next ")",
    ";" or ". ": the machine's load is no figure of the summary."""
    out = ""
    while "load average" in text:
        at = text.index("load average")
        out += text[:at] + " "
        rest = text[at:]
        stops = [rest.index(end) for end in (")", ";", ". ") if end in rest]
        text = rest[min(stops):] if stops else ""
    return out + text


def restated(text, values):
    """The numbers of TEXT that are one of the summary's figures in the same
    unit as rounded there: (number, figure name)."""
    line = re.sub(r"`[^`]*`", " ", without_load(text))
    # Dates, clock times and commits are not figures.
    line = re.sub(r"[0-9]{4}-[0-9]{2}-[0-9]{2}", " ", line)
    line = re.sub(r"[0-9]+:[0-9]{2}(:[0-9]{2})?", " ", line)
    words = []
    for word in line.split():
        bare = re.sub(r"[),.;:'s]+$", "", re.sub(r"^[(]+", "", word))
        commit = len(bare) >= 7 and re.fullmatch(r"[0-9a-f]+", bare) and re.search("[a-f]", bare) \
            and re.search("[0-9]", bare)
        words.append("" if commit else word)
    line = " " + " ".join(words)
    found = []
    for number in re.finditer(r"[0-9][0-9,]*(\.[0-9]+)?", line):
        # A number that continues a word or a version (x86, g++ 12.2.0) is no figure.
        if re.match(r"[A-Za-z0-9_.+-]", line[number.start() - 1]) or re.match(r"\.[0-9]", line[number.end():]):
            continue
        written = number.group().replace(",", "")
        # The unit after the number, or after the range it begins.
        after = re.sub(r"^( to |–)[0-9][0-9,]*(\.[0-9]+)?", "", line[number.end():])
        unit = next((unit for unit, pattern in UNIT_AFTER if re.match(pattern, after)), "")
        if len(re.sub("[^0-9]", "", written).lstrip("0")) < (2 if unit == "s" else 3):
            continue
        places = len(written) - written.index(".") - 1 if "." in written else 0
        for name, value, value_unit in values:
            if value_unit == unit and f"{value:.{places}f}" == written:
                found.append((written, name))
                break
    return found


def hand_texts(text):
    """The hand part's prose, a paragraph at a time, and its tables' rows but
    their header, load average columns and tables with a column of dates or
    times: (line number, text)."""
    lines = text.splitlines()
    start = lines.index(reports.HAND_MARKER) + 1
    pieces, paragraph, code = [], [], False
    table = []  # the rows of the table being read: (line number, line)

    def flush():
        if paragraph:
            pieces.append((paragraph[0][0], " " + " ".join(words for _, words in paragraph)))
            paragraph.clear()

    def end_table():
        if not table:
            return
        header = len(table) > 1 and tables.is_delimiter_row(table[1][1])
        columns = tables.cells(table[0][1]) if header else []
        dated = any(re.search("date|when", cell) for cell in columns)
        skip = {k for k, cell in enumerate(columns) if "load average" in cell}
        if not dated:
            for number, row in (table[2:] if header else table):
                pieces.append((number, "".join(f" ; {cell}" for k, cell in enumerate(row.split("|")[1:-1])
                                                if k not in skip)))
        table.clear()

    for number, line in enumerate(lines[start:], start + 1):
        if line.startswith("```"):
            flush()
            code = not code
            continue
        if code:
            continue
        if line.startswith("|"):
            flush()
            table.append((number, line))
            continue
        end_table()
        if not line.strip():
            flush()
        else:
            if line.startswith("## "):
                flush()
            paragraph.append((number, line))
    end_table()
    flush()
    return pieces


def main():
    if len(sys.argv) > 2 or (len(sys.argv) == 2 and not os.path.isdir(sys.argv[1])):
        what = f"no directory {sys.argv[1]}" if len(sys.argv) == 2 else "one directory at most"
        sys.stderr.write(f"{sys.argv[0]}: {what}\nusage: {sys.argv[0]} [DIR]   (default doc/processors)\n")
        return 2
    directory = sys.argv[1] if len(sys.argv) == 2 else os.path.join(TOP, "doc/processors")
    failed = False
    with tempfile.TemporaryDirectory() as work:
        printed = os.path.join(work, "printed")
        shutil.copytree(directory, printed)
        wrote = subprocess.run([os.path.join(TOP, "bench/lab"), "table", "--write", printed], capture_output=True,
                               text=True)
        if wrote.returncode != 0:
            sys.stdout.write(wrote.stderr)
            return 1
        with open(os.path.join(directory, "README.md"), encoding="utf-8") as file:
            committed = file.readlines()
        with open(os.path.join(printed, "README.md"), encoding="utf-8") as file:
            written = file.readlines()
    if committed != written:
        sys.stdout.writelines(difflib.unified_diff(committed, written, f"{directory}/README.md (committed)",
                                                   "bench/lab table --write (printed)"))
        print(f"the table in {directory}/README.md is not what bench/lab table prints: print it again with "
              f"bench/lab table --write {directory}")
        failed = True
    else:
        print(f"the table in {directory}/README.md is what bench/lab table prints: "
              f"{len(reports.report_files(directory))} reports")
    for name in reports.report_files(directory):
        path = os.path.join(directory, name)
        with open(path, encoding="utf-8") as file:
            text = file.read()
        if reports.hand_part(text) is None:
            print(f"{path}: no line that ends the generated part:\n  {reports.HAND_MARKER}")
            failed = True
            continue
        values = summary_values(text)
        for number, piece in hand_texts(text):
            for written, figure in restated(piece, values):
                print(f"{path}:{number}: {written} restates the summary's \"{figure}\": name the figure instead")
                failed = True
    if failed:
        return 1
    print(f"the hand-written part of each report in {directory} restates no figure of its summary")
    return 0


if __name__ == "__main__":
    sys.exit(main())
