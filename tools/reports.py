"""The processor reports of doc/processors/: the readers of each tool's
output into the summary's figures, the summary's arithmetic, the table of
the reports, and the marker lines, each in one place for bench/lab and the
checks (tests/check_processors_table.py, tests/check_report_summary.sh).

A report is of one processor and one compiler, and its file is named after
both: amd-epyc-family-26-model-2-gnu-12.2.0.md.
"""

import os
import re

import tables

# The line that ends a report's generated part; what follows it is written by
# hand and kept when the report is written again.
HAND_MARKER = ("<!-- The generated part ends here. What follows is written by hand, and "
               "bench/lab report keeps it when it writes this report again. -->")
TABLE_BEGIN = ("<!-- The table below is what bench/lab table prints from the reports beside this "
               "file: bench/lab table --write prints it here, and tests/check_processors_table.py "
               "checks it. -->")
TABLE_END = "<!-- The end of the table. -->"

BENCH_KERNELS = ("program", "previous", "single_chain", "plain", "euclid", "std_gcd")


def report_name(processor_model, processor_family, model, compiler):
    """The file name of the report of a processor (its model name, cpu
    family and model as /proc/cpuinfo gives them) under a compiler ("GNU
    12.2.0")."""
    return tables.slug(f"{processor_model}-family-{processor_family}-model-{model}-{compiler}") + ".md"


# The readers, one a tool: each reads one run's output and gives its
# figures, (name, value as written), under the summary's fixed names.

def read_step_latency(text):
    figures = []
    for row in tables.headed_rows(text, "figure"):
        figure, window, value = row["figure"], row["window"], row["value"]
        kernel = "program" if figure.startswith("program_") else "single-chain"
        if figure == "clock":
            figures.append(("clock (GHz)", value))
        elif figure == "step_tzcnt":
            figures.append(("step with TZCNT (cycles)", value))
        elif figure == "step_bsf":
            figures.append(("step with BSF (cycles)", value))
        elif figure.endswith("_free"):
            figures.append((f"{kernel}, {window}: free (cycles a test)", value))
        elif figure.endswith("_chained"):
            figures.append((f"{kernel}, {window}: chained (cycles a test)", value))
        elif figure.endswith("_in_flight"):
            figures.append((f"{kernel}, {window}: tests in flight", value))
    return figures


def read_probes(text):
    figures = []
    reference = tables.named_values(text).get("reference_cycles_per_test")
    if reference is not None:
        figures.append(("probes: the unchanged step (cycles a test)", reference))
    for row in tables.headed_rows(text, "probe"):
        figures.append((f"probe, {row['description']} (% a test)", row["cost_percent"].lstrip("+")))
    return figures


def read_compare_headers(text):
    """bench/lab compare-headers A B, A the previous kernel and B the current one."""
    return [(f"previous / current, {row['window']} (8 positions)", row["a_over_b"])
            for row in tables.headed_rows(text, "window")]


def read_bench(text):
    """totient-bench's JSON with aggregates, its benchmarks named
    KERNEL/WINDOW: each kernel's median per_test, and the ratios of the
    yardsticks to the program, all of the one process."""
    ns = {name: fields["per_test"] * 1e9 for name, fields in tables.benchmark_medians(text).items()}
    figures = []
    for window in tables.benchmark_windows(text):
        present = [k for k in BENCH_KERNELS if f"{k}/{window}" in ns]
        for kernel in present:
            figures.append((f"{kernel.replace('_', '-')}, {window} (ns a test)", f"{ns[f'{kernel}/{window}']:.3f}"))
        if "program" in present:
            for kernel in present[1:]:
                ratio = ns[f"{kernel}/{window}"] / ns[f"program/{window}"]
                figures.append((f"{kernel.replace('_', '-')} / program, {window}", f"{ratio:.3f}"))
    return figures


def read_hyperfine_json(text):
    """hyperfine --export-json, its commands named "line L, kernel": each run's time."""
    return [(f"time to {name} (s)", f"{time:.2f}") for name, times in tables.hyperfine_times(text) for time in times]


def read_plain_step(text):
    """hyperfine --export-json of one run of the assembly step's program and
    one of the plain step's, named "line L, assembly step" and "line L, plain
    step": each time, and the plain step's over the assembly step's."""
    times = dict(tables.hyperfine_times(text))
    assembly = next((name for name in times if name.endswith(", assembly step")), None)
    plain = next((name for name in times if name.endswith(", plain step")), None)
    if not assembly or not plain or len(times[assembly]) != 1 or len(times[plain]) != 1:
        raise ValueError("hyperfine: not one run each of an assembly step and a plain step")
    line = assembly[:-len(", assembly step")]
    ratio = times[plain][0] / times[assembly][0]
    return [(f"time to {assembly} (s)", f"{times[assembly][0]:.2f}"), (f"time to {plain} (s)", f"{times[plain][0]:.2f}"),
            (f"plain step / assembly step, time to {line}", f"{ratio:.3f}")]


def read_prefix_sweep(text):
    """For each width, the fastest fixed length, the row's length over it
    less 1, and the program over its row."""
    figures = []
    for row in tables.headed_rows(text, "width"):
        width, steps, fastest = row["width"], row["row_steps"], row["best_length"]
        ns = dict(pair.split(":") for pair in row["ns_by_length"].split(","))
        more = 100 * (float(ns[steps]) / float(ns[fastest]) - 1)
        figures += [(f"prefix sweep, {width} bits: fastest length (steps)", fastest),
                    (f"prefix sweep, {width} bits: row of {steps} steps over the fastest (% more)", f"{more:.1f}"),
                    (f"prefix sweep, {width} bits: program / row (8 positions)", row["program_over_row"])]
    return figures


def read_predict(text):
    """Each pass's line, "pass K: NAME VALUE s, NAME VALUE s", read by its names."""
    figures = []
    for line in text.splitlines():
        matched = re.match(r"pass [0-9]+: (.*)", line)
        if not matched:
            continue
        seconds = {}
        for item in matched.group(1).split(", "):
            words = item.split()
            if len(words) >= 3 and words[-1] == "s":
                seconds[" ".join(words[:-2])] = words[-2]
        if "to line 100000" not in seconds or "complete run" not in seconds:
            raise ValueError(f'totient-predict: a pass without "to line 100000" or "complete run": {line}')
        figures += [("predicted time to line 100000 (s)", seconds["to line 100000"]),
                    ("predicted complete run (s)", seconds["complete run"])]
    return figures


READERS = {name[len("read_"):]: reader for name, reader in globals().items() if name.startswith("read_")}


def decimals(text):
    return len(text) - text.index(".") - 1 if "." in text else 0


def summary_of(figures):
    """The summary table of (name, value) figures in the order first read:
    each name's median, lowest and highest, written with as many decimals
    as its most precise value."""
    order, values, places = [], {}, {}
    for name, text in figures:
        if name not in values:
            order.append(name)
            values[name], places[name] = [], 0
        values[name].append(float(text))
        places[name] = max(places[name], decimals(text))
    lines = ["| figure | median | range | runs |", "|---|---|---|---|"]
    for name in order:
        shown = lambda value: f"{value:.{places[name]}f}"
        runs = values[name]
        lines.append(f"| {name} | {shown(tables.median(runs))} | {shown(min(runs))} to {shown(max(runs))} | {len(runs)} |")
    return "\n".join(lines) + "\n"


def saved_outputs(directory):
    """The saved outputs NN.TOOL of DIRECTORY, in order, each with its reader."""
    outputs = []
    for name in sorted(os.listdir(directory)):
        if not re.fullmatch(r"[0-9][0-9]\..*", name):
            continue
        tool = name[3:]
        if tool not in READERS or not os.path.isfile(os.path.join(directory, name)):
            raise ValueError(f"{os.path.join(directory, name)}: not a saved output NN.TOOL of a tool the report reads "
                             f"(TOOL one of {', '.join(sorted(READERS))})")
        outputs.append((os.path.join(directory, name), READERS[tool]))
    return outputs


def summary_of_directory(directory):
    """The summary of the outputs saved in DIRECTORY: a reader that gives no
    figure stops it, so that a summary never leaves a figure out unseen."""
    figures = []
    for path, reader in saved_outputs(directory):
        with open(path, encoding="utf-8") as file:
            read = reader(file.read())
        if not read:
            raise ValueError(f"no figures read from {path} by {reader.__name__}")
        figures += read
    return summary_of(figures)


def sections(text):
    """A report's lines, each with the title of the section ("## TITLE") it
    is in ("" before the first) and whether it is in the hand part."""
    section, hand = "", False
    for line in text.splitlines():
        if line == HAND_MARKER:
            hand = True
            continue
        if line.startswith("## "):
            section = line[3:]
        yield section, hand, line


def heading_facts(text):
    """The "| name | value |" rows of a report's heading table."""
    return {row[0]: row[1] for section, _, line in sections(text)
            if section == "" and line.startswith("| ") for row in [tables.cells(line)] if len(row) >= 2}


def summary_figures(text):
    """The summary's rows of a report, (name, median, range), in order."""
    return [(row[0], row[1], row[2] if len(row) > 2 else "")
            for section, hand, line in sections(text)
            if section == "Summary" and not hand and line.startswith("| ")
            for row in [tables.cells(line)] if row[0] != "figure" and not tables.is_delimiter_row(line)]


def report_compiler(text):
    """The compiler a report names in its heading table, without the build it
    was read from."""
    return re.sub(r" \(build/release\)$", "", heading_facts(text).get("compiler", ""))


def hand_part(text):
    """The lines after the marker, or None where a report has no marker."""
    lines = text.splitlines(keepends=True)
    for at, line in enumerate(lines):
        if line.rstrip("\n") == HAND_MARKER:
            return "".join(lines[at + 1:])
    return None


TABLE_HEADER = ("| processor | compiler | step (cycles) | tests in flight, high | single-chain / program, high | "
                "previous / current, high (8 positions) | timed on (load average) | program, high (ns a test) | "
                "program, low (ns a test) | complete run, predicted | complete run, measured |")


def table_row(file_name, text):
    """A report's row of the processors table."""
    facts = heading_facts(text)
    figure = {name: median if rng in ("", "not recorded") else f"{median} ({rng})"
              for name, median, rng in summary_figures(text)}
    measured = []
    for section, hand, line in sections(text):
        if section.startswith("Complete runs measured") and line.startswith("| "):
            row = tables.cells(line)
            if len(row) >= 4 and row[0].startswith("current"):
                measured.append(f"{row[3].split()[0]} s ({row[1].split(',')[0]})")
    shown = lambda name: figure.get(name, "not measured")
    date = re.sub(r" [0-9][0-9]:[0-9][0-9] UTC$", "", facts.get("date", "")) or "not recorded"
    if "load average at the start" in facts:
        load = f"{facts['load average at the start'].split()[0]} to {facts.get('load average at the end', '-').split()[0]}"
    else:
        load = "not recorded"
    predicted = figure.get("predicted complete run (s)")
    cells = [f"[{facts.get('processor', 'not recorded')}]({file_name})", report_compiler(text) or "not recorded",
             shown("step with TZCNT (cycles)"), shown("program, high: tests in flight"),
             shown("single-chain / program, high"), shown("previous / current, high (8 positions)"),
             f"{date} ({load})", shown("program, high (ns a test)"), shown("program, low (ns a test)"),
             f"{predicted} s" if predicted else "not measured", ", ".join(measured) or "not measured"]
    return "| " + " | ".join(cells) + " |"


def report_files(directory):
    """The reports of DIRECTORY: every *.md but README.md, in order of name."""
    return sorted(name for name in os.listdir(directory)
                  if name.endswith(".md") and name != "README.md" and os.path.isfile(os.path.join(directory, name)))


def table_of(directory):
    names = report_files(directory)
    if not names:
        raise ValueError(f"no reports (*.md but README.md) in {directory}")
    rows = []
    for name in names:
        with open(os.path.join(directory, name), encoding="utf-8") as file:
            rows.append(table_row(name, file.read()))
    return "\n".join([TABLE_HEADER, "|" + "---|" * TABLE_HEADER.count(" | ") + "---|"] + rows) + "\n"


def readme_with_table(readme_text, table):
    """README.md's text with TABLE in place of the lines between its markers."""
    lines = readme_text.splitlines(keepends=True)
    stripped = [line.rstrip("\n") for line in lines]
    if TABLE_BEGIN not in stripped or TABLE_END not in stripped:
        raise ValueError("it has not the marker lines around the table:\n  " + TABLE_BEGIN + "\n  " + TABLE_END)
    begin = stripped.index(TABLE_BEGIN)
    end = stripped.index(TABLE_END, begin)
    return "".join(lines[:begin + 1]) + table + "".join(lines[end:])
