"""The readers of what the lab's tools print, for bench/lab and the checks.

Every tool of bench/ starts with the lines `processor: `, `compiler: ` and
`setting: `, and prints a table whose first line names its columns; a
column is read by its name in that line, never by position, and only the
last column's value may hold spaces. Google Benchmark's and hyperfine's
JSON files are read by their fields' names. The reports are Markdown, read
a table row's cells at a time.

    /usr/bin/python3 tools/tables.py columns FIRST COLUMN ... < OUTPUT
        the named columns of each row of the table headed by FIRST, a row a
        line, tab-separated: the scripts' one way to read a tool's table
"""

import json
import re
import sys

# The lines that say where a figure was taken, in the order the tools print them.
WHERE_KEYS = ("processor", "compiler", "setting")


def median(values):
    """The middle value, or the mean of the two middle values of an even count."""
    ordered = sorted(values)
    if not ordered:
        raise ValueError("the median of no values")
    half = len(ordered) // 2
    return ordered[half] if len(ordered) % 2 else (ordered[half - 1] + ordered[half]) / 2


def headed_rows(text, first):
    """The rows of the table in TEXT whose header line begins with the column
    FIRST, each a dict from column name to its value as printed; the table
    ends at a blank line, at a line with fewer values than columns, or at
    the end of the text."""
    lines = text.splitlines()
    for at, line in enumerate(lines):
        names = line.split()
        if names and names[0] == first:
            break
    else:
        return []
    rows = []
    for line in lines[at + 1:]:
        values = line.split(None, len(names) - 1)
        if len(values) < len(names):
            break
        rows.append(dict(zip(names, values)))
    return rows


def named_values(text):
    """The lines "name: value" of TEXT as a dict, the first line of each name."""
    values = {}
    for line in text.splitlines():
        name, colon, value = line.partition(": ")
        if colon and name not in values:
            values[name] = value.strip()
    return values


def where(text):
    """The processor, compiler and setting that TEXT's first lines name (a
    tool's output, or a build's bench-setting.txt); "unknown" for one it
    lacks."""
    values = named_values("\n".join(text.splitlines()[:len(WHERE_KEYS) + 1]))
    return {key: values.get(key, "unknown") for key in WHERE_KEYS}


def where_lines(facts):
    return "".join(f"{key}: {facts[key]}\n" for key in WHERE_KEYS)


def cpuinfo_field(key, cpuinfo_text):
    """The value of the first line "key<tabs> : value" of /proc/cpuinfo's
    text, or "unknown"."""
    for line in cpuinfo_text.splitlines():
        name, colon, value = line.partition(":")
        if colon and name.strip(" \t") == key:
            return value.strip(" \t") or "unknown"
    return "unknown"


def processor_description(cpuinfo_text):
    """"AuthenticAMD, AMD EPYC, family 26 model 2", as bench/processor.hpp prints it."""
    field = lambda key: cpuinfo_field(key, cpuinfo_text)
    return (f"{field('vendor_id')}, {field('model name')}, family {field('cpu family')}"
            f" model {field('model')}")


def slug(text):
    """TEXT in lower case, each run of characters other than letters, digits
    and dots one '-': "AMD EPYC" -> "amd-epyc", "GNU 12.2.0" -> "gnu-12.2.0"."""
    return re.sub(r"[^a-z0-9.]+", "-", text.lower()).strip("-")


def cells(line):
    """The cells of a Markdown table row "| a | b |", each stripped."""
    inner = line.strip()
    if inner.startswith("|"):
        inner = inner[1:]
    if inner.endswith("|"):
        inner = inner[:-1]
    return [cell.strip() for cell in inner.split("|")]


def is_delimiter_row(line):
    return re.fullmatch(r"\|[-| :]+\|", line.strip()) is not None


def benchmark_medians(text):
    """Google Benchmark's JSON output: each benchmark's median aggregate's
    fields, by its run_name."""
    return {b["run_name"]: b for b in json.loads(text)["benchmarks"]
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median"}


def benchmark_windows(text):
    """The windows a run of totient-bench timed every kernel over (its
    benchmarks named KERNEL/WINDOW: bench/windows.hpp's headline windows), in
    the order the suite registers them, which its family_index gives."""
    first = {}
    for b in json.loads(text)["benchmarks"]:
        kernel_window = b["run_name"].split("/")
        if len(kernel_window) == 2:
            first[kernel_window[1]] = min(first.get(kernel_window[1], b["family_index"]), b["family_index"])
    return sorted(first, key=first.get)


def hyperfine_times(text):
    """hyperfine's --export-json output: each command's run times in
    seconds, by the command's name, in the order run."""
    return [(result["command"], result["times"]) for result in json.loads(text)["results"]]


def timing_value(text):
    """A ratio as a timing tool printed it, or a ValueError naming it."""
    try:
        return float(text)
    except ValueError:
        raise ValueError(f"the timing's ratio {text!r} is no number") from None


def read_timing(text):
    """What a timing tool's output shows: (tool, processor, load, run ratio,
    {bits: ratio}), or a ValueError saying what it lacks. The tools: the
    timing gate (totient-speed-gate, as tests/check_speed.sh prints it: the
    program's partner loop against the previous kernel) and the two-header
    comparison (bench/lab compare-headers: A, the code before, against B,
    the new; each window named by its first n's width, and its run ratio the
    lowest of its windows')."""
    processor = re.search(r"^processor: (.*family \d+ model \d+.*)$", text, re.M)
    load = re.search(r"^load average: ([0-9.]+ [0-9.]+ [0-9.]+)$", text, re.M)
    missing = [what for what, found in (("a processor line (processor: ... family F model M)", processor),
                                        ("a load line (load average: A B C)", load)) if not found]
    rows = {}
    gate = headed_rows(text, "width")
    windows = headed_rows(text, "window")
    if gate and "previous_over_program" in gate[0]:
        tool = "totient-speed-gate"
        run = re.search(r"^the run's previous / program: ([0-9.]+), margin", text, re.M)
        for row in gate:
            if row["width"].isdigit():
                rows[int(row["width"])] = timing_value(row["previous_over_program"])
        ratio = float(run[1]) if run else None
    elif windows and "a_over_b" in windows[0]:
        tool = "compare-headers"
        for row in windows:
            if not row["first"].isdigit():
                raise ValueError(f"the compare-headers window {row['window']} has no first n: {row['first']!r}")
            rows[int(row["first"]).bit_length()] = timing_value(row["a_over_b"])
        ratio = min(rows.values()) if rows else None
    else:
        raise ValueError("the timing is no output of the project's timing tools (tests/check_speed.sh, the timing "
                         "gate; bench/lab compare-headers, the two-header comparison)")
    if ratio is None or not rows:
        missing.append("its table and ratio")
    if missing:
        raise ValueError(f"the {tool} output names no " + ", nor ".join(missing))
    return tool, processor[1], load[1], ratio, rows


def main(argv):
    if len(argv) >= 4 and argv[1] == "columns":
        for row in headed_rows(sys.stdin.read(), argv[2]):
            if any(name not in row for name in argv[3:]):
                print(f"{argv[0]}: the table headed by {argv[2]} has no column {', '.join(argv[3:])}",
                      file=sys.stderr)
                return 1
            print("\t".join(row[name] for name in argv[3:]))
        return 0
    print(f"usage: {argv[0]} columns FIRST COLUMN ... < OUTPUT", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
