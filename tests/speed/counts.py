#!/usr/bin/python3
"""The counted speed guards of a release build, all served by one callgrind
pass over the shipped partner loop (tools/callgrind.py runs and reads it).

    counts.py classes BUILD        the driver's width classes are the program's
    counts.py answers BUILD        the counted loop's count is the totient for every n counted
    counts.py count BUILD          the pass: BUILD/speed-counts.json
    counts.py budget BUILD         the counts against the budget of the build's compiler and step
    counts.py budget BUILD --update    runs the search-shape test, the inlining and loop-identity checks,
                                       the answers and the pass first
    counts.py budget BUILD --raise-ceiling CLASSES TIMING-FILE [--accept-loss]
    counts.py budget BUILD --first-ceilings NOTE-FILE    a new budget of the plain step
    counts.py every-pair BUILD     every partner 2 ... n - 1 of every n counted tested once
    counts.py raised               every "raised" line of every budget is a timing tool's output
    counts.py figures BUILD        the documents' instruction figures, "KEY<TAB>VALUE"

The width classes are a fact of the program: one for every width of an n
below the shipped search's bound (totient-kernel-facts prints it), from 8
bits (the n below 128 make under two in 10^8 of a run's tests) up. The driver
totient-callgrind-window must list exactly those, each over its whole range,
the budget must hold a ceiling for each, and each must be counted over as many
n as its budget says; anything else fails, naming the class.

The pass runs the driver's program window under callgrind, with the branch
predictor simulated, collecting count_coprime_partners alone and dumping after
each call of it, so that every n is counted alone: the budget's classes, in
the same pieces as ever (the simulated predictor starts afresh in each), the
two smallest and two largest n of each class, and the documents' windows
callgrind-high and callgrind-low, all on one pool of jobs. The budget reads
each class's sums; the documents read the windows' instructions by address.

The budget (tests/instruction-budget/COMPILER-VERSION.txt for the assembly
step, COMPILER-VERSION-portable.txt for the plain C++ step, which
TOTIENT_PORTABLE_STEP builds in build/release-portable) keeps its format:
the pins of the code, the counts, the ceilings and the history of their rises;
beside the partner loop's digest, its listing as the digest reads it, written
by --update, so that an accepted change of the loop shows its instructions in
the diff. The ratchet: --update lowers a ceiling a count fell below and never
raises one; --raise-ceiling raises the named classes' to their counts, on the
output of the project's timing gate (tests/check_speed.sh, totient-speed-gate)
or of the two-header comparison, which must name the processor, the load and
a row for each class raised; the ratio it shows is written into the "raised"
line, and a ratio below the gate's margin (tests/speed-gate-margin.txt) is
refused unless --accept-loss writes "accepted loss" there; in a new budget
(--raise-ceiling all), the run's ratio stands for the classes the tool does
not time, and the line says so. Every raised line
is read again by each check. The first ceilings of a budget, set by hand
before this rule, are marked "first ceiling": they may stand only before every
raised line, one a class. A plain step's budget begins so: its speed is held
to no timing tool's margin (the gate's is the assembly step's against the
previous kernel), so --first-ceilings NOTE-FILE writes a new one's counts as
its first ceilings, with the note (how the step's speed was measured, the
processor and the load) under them; it refuses a budget that exists and the
assembly step, whose first ceilings --raise-ceiling all sets on the gate's
timing. From then on its ceilings fall and rise as any budget's do (a rise
on the two-header comparison built as build/release-portable builds), so a
compiler or a change that makes the plain step branch again fails on its
mispredictions.
"""

import argparse
import hashlib
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tools"))
import build_facts  # noqa: E402  (tools/build_facts.py, the build's compiler, step, budget and the gate's margin)
import callgrind  # noqa: E402
import machine_code as code  # noqa: E402  (tools/machine_code.py, the reader of the build's code)
import tables  # noqa: E402  (tools/tables.py, the reader of the tools' headed tables)

PARTNER_LOOP = code.PARTNER_LOOP
NARROWEST = 8
# Tests a piece of the pass at most, so that the wide classes share out
# over the cores; the same pieces whatever the cores.
PIECE_TESTS = 4_000_000
# Per cent of its ceiling that a count may exceed it by: the noise floors,
# from the counts of one unchanged kernel placed at eight other addresses, 16
# to 4,112 bytes on (callgrind's branch predictor is indexed by address): no
# class's instructions moved at all; mispredictions moved by up to 4.4 % at
# 12 bits, and by 0.1 % at most elsewhere. The faults this guard exists for
# raise a count by 3.3 % (instructions, the release built as MinSizeRel) to
# thousands of per cent (mispredictions, a count that branches on the answer).
INSTRUCTION_TOLERANCE = 0.5
MISPREDICT_TOLERANCE = 10.0
BUDGETS = build_facts.BUDGETS
DOCUMENT_WINDOWS = ("callgrind-high", "callgrind-low")


class Failure(Exception):
    """A guard's verdict: the message says what failed and what to do."""


def program_output(argv):
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=False)
    if done.returncode != 0:
        raise Failure(f"{' '.join(argv)} exited with status {done.returncode}: {done.stderr.strip()}")
    return done.stdout


def built(build, name):
    path = os.path.join(build, name)
    if not os.path.exists(path):
        raise Failure(f"{path} not found; build it with: cmake --workflow --preset release")
    return path


def setting(build):
    return build_facts.setting(build)


def plain_step(build):
    return build_facts.plain_step(build)


def budget_path(build):
    return build_facts.budget_path(build)


def timing_command(build):
    """The timing a rise of the build's ceilings rests on: the plain step's
    against the code before it, the two headers built as this build builds,
    since the gate times only the assembly step."""
    if plain_step(build):
        return f"bench/lab compare-headers --build {build} HEADER-BEFORE src/coprime.hpp"
    return f"tests/check_speed.sh {build}"


def preset(build):
    return "release-portable" if plain_step(build) else "release"


# The classes.

def derived_classes(bound):
    """bits -> (low, high): every width of an n below the bound."""
    return {bits: (1 << (bits - 1), min(1 << bits, bound)) for bits in range(NARROWEST, (bound - 1).bit_length() + 1)}


def driver_classes(build):
    """The driver's classes, each checked against the program's: bits ->
    (low, high, stride)."""
    facts = program_output([built(build, "totient-kernel-facts")])
    bound = next((int(line.split()[1]) for line in facts.splitlines() if line.startswith("bound ")), None)
    if bound is None:
        raise Failure(f"{build}/totient-kernel-facts prints no bound")
    listed = {}
    for line in program_output([built(build, "totient-callgrind-window"), "classes"]).splitlines():
        bits, low, high, stride = (int(word) for word in line.split())
        listed[bits] = (low, high, stride)
    wrong = []
    for bits, (low, high) in derived_classes(bound).items():
        if bits not in listed:
            wrong.append(f"{bits} bits [{low}, {high}): the driver lists no such class")
        elif listed[bits][:2] != (low, high):
            wrong.append(f"{bits} bits: the driver's class is [{listed[bits][0]}, {listed[bits][1]}), not the "
                         f"whole width below the bound, [{low}, {high})")
    for bits in sorted(set(listed) - set(derived_classes(bound))):
        wrong.append(f"{bits} bits: the driver lists a class no n below the bound {bound} has")
    if wrong:
        raise Failure(f"the width classes of {build}/totient-callgrind-window are not those of the program "
                      f"(every width of an n below its bound {bound}, from {NARROWEST} bits):\n  " + "\n  ".join(wrong))
    return listed


def numbers(first, last, stride):
    return list(range(first, last, stride))


def pieces(first, last, stride):
    """The pieces of a progression that valgrind runs, (first, last)."""
    per_piece = PIECE_TESTS // ((first + last) // 2) + 1
    return [(start, min(start + per_piece * stride, last)) for start in range(first, last, per_piece * stride)]


def classes(build):
    listed = driver_classes(build)
    print(f"{build}/totient-callgrind-window lists every width class of an n below the program's bound, "
          f"{min(listed)} to {max(listed)} bits, each over its whole range")


# The answers.

def answers(build):
    driver = built(build, "totient-callgrind-window")
    wrong = []
    for bits, (low, high, stride) in sorted(driver_classes(build).items()):
        done = subprocess.run([driver, "check", str(low), str(high), str(stride)], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, check=False)
        lines = done.stdout.splitlines()
        if done.returncode == 1 and lines and all(re.fullmatch(r"wrong \d+ \d+ \d+", line) for line in lines):
            wrong += lines
        elif done.returncode != 0 or lines:
            raise Failure(f"{driver} check {low} {high} {stride} ({bits} bits) exited with status "
                          f"{done.returncode}, printing:\n  " + "\n  ".join(lines[:5]) +
                          "\nwhich is neither all answers right (status 0, no output) nor wrong answers (status 1, "
                          "a \"wrong N COUNTED TOTIENT\" line for each)")
    if wrong:
        shown = "\n".join(f"  count_coprime_partners({w[1]}) = {w[2]}, but the totient of {w[1]} is {w[3]}"
                          for w in (line.split() for line in wrong[:5]))
        raise Failure(f"the counted partner loop of {build} gives wrong answers: {len(wrong)} of the n counted, "
                      f"such as\n{shown}\nNo budget is checked or written for code whose answers are wrong. Run the "
                      "tests: cmake --workflow --preset test")
    print(f"the counted partner loop's count is the totient for every n of every width class of {build}")


# The pass.

def pass_jobs(build):
    """(use, label, first, last, stride): the budget's pieces ("class"),
    the ends of each class ("ends"), the documents' windows ("window")."""
    jobs = []
    for bits, (low, high, stride) in sorted(driver_classes(build).items()):
        jobs += [("class", bits, first, last, stride) for first, last in pieces(low, high, stride)]
        if stride > 1:
            jobs += [("ends", bits, low, high, high - 1 - low), ("ends", bits, low + 1, high - 1, high - low - 3)]
    listed = program_output([built(build, "totient-windows")] + list(DOCUMENT_WINDOWS)).splitlines()
    for name, line in zip(DOCUMENT_WINDOWS, listed):
        first, last, stride = (int(word) for word in line.split())
        jobs += [("window", name, start, end, stride) for start, end in pieces(first, last, stride)]
    return jobs


def places(build, driver):
    """Where a round of the counted partner loop begins and its first width
    tests, read from its control flow (tools/machine_code.py), as {"rounds": [...],
    "tests": [...]}, or {"unreadable": REASON}."""
    try:
        facts = code.kernel_facts(built(build, "totient-kernel-facts"))
        found = code.partner_loop_places(read_function(driver, PARTNER_LOOP), code.row_bounds(facts))
    except (code.Unreadable, Failure) as reason:
        return {"unreadable": str(reason)}
    return {"rounds": list(found.rounds), "tests": list(found.tests)}


def number_counts(n, profile, rounds, tests):
    """What the pass keeps of one n's dump: the calls of the partner loop,
    its instructions and its mispredicted branches (conditional and
    indirect), and how often it went round and began the width tests."""
    loop = profile.address_counts(PARTNER_LOOP)
    return {"n": n, "calls": profile.calls_of(PARTNER_LOOP), "ir": profile.totals["Ir"],
            "missed": profile.totals["Bcm"] + profile.totals["Bim"],
            "rounds": sum(loop.get(a, 0) for a in rounds), "began": sum(loop.get(a, 0) for a in tests)}


def pass_is_current(made, driver_digest, valgrind, where, jobs):
    """Whether a pass read from speed-counts.json is the one count would make
    now: of this driver, by this valgrind, at these places, over these jobs."""
    return ((made.get("driver"), made.get("valgrind"), made.get("places")) == (driver_digest, valgrind, where)
            and [[job[key] for key in ("use", "label", "first", "last", "stride")] for job in made.get("jobs", [])]
            == [list(job) for job in jobs])


def count(build):
    driver = built(build, "totient-callgrind-window")
    where = places(build, driver)
    rounds, tests = set(where.get("rounds", ())), set(where.get("tests", ()))
    jobs = pass_jobs(build)
    out = os.path.join(build, "speed-counts.json")
    valgrind = program_output(["valgrind", "--version"]).strip()
    # The pass is made once for each build of the driver: every reader of the
    # tree (the guards, the update, the documents' figures) reads that one.
    if os.path.exists(out):
        with open(out, encoding="utf-8") as file:
            made = json.load(file)
        if pass_is_current(made, file_digest(driver), valgrind, where, jobs):
            print(f"{out} holds the pass of {driver} as built now, by {valgrind}: not made again")
            return

    def run(job):
        use, label, first, last, stride = job
        done = callgrind.run([driver, "program", str(first), str(last), str(stride)], collect=PARTNER_LOOP,
                             dump_after=PARTNER_LOOP, branch_sim=True)
        dumps = [p for p in done.profiles if p.trigger.startswith("--dump-after")]
        ns = numbers(first, last, stride)
        if len(dumps) != len(ns):
            raise Failure(f"valgrind counted {len(dumps)} calls of {PARTNER_LOOP} for the {len(ns)} n of {driver} "
                          f"program {first} {last} {stride}: its partner loop is not the function it calls once an n")
        counted = []
        addresses = {}
        for n, profile in zip(ns, dumps):
            counted.append(number_counts(n, profile, rounds, tests))
            if use == "window":
                for function in profile.costs:
                    for address, value in profile.address_counts(function).items():
                        addresses[address] = addresses.get(address, 0) + value
        return {"use": use, "label": label, "first": first, "last": last, "stride": stride, "numbers": counted,
                "addresses": {hex(a): c for a, c in addresses.items()}}

    results = callgrind.pool(jobs, run)
    with open(out + ".new", "w", encoding="utf-8") as file:
        json.dump({"compiler": setting(build)["compiler"], "driver": file_digest(driver), "places": where,
                   "entry": read_function(driver, PARTNER_LOOP).address, "valgrind": valgrind,
                   "jobs": results}, file)
    os.replace(out + ".new", out)
    print(f"counted {sum(len(j['numbers']) for j in results)} n in {len(results)} runs of {driver} "
          f"under callgrind into {out}")


def file_digest(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def read_pass(build):
    """The pass's counts, which must be of the driver as built now."""
    path = os.path.join(build, "speed-counts.json")
    if not os.path.exists(path):
        raise Failure(f"{path} not found: the callgrind pass (counts.py count {build}) has not run")
    with open(path, encoding="utf-8") as file:
        passed = json.load(file)
    if passed.get("driver") != file_digest(built(build, "totient-callgrind-window")):
        raise Failure(f"{path} holds the counts of another build of totient-callgrind-window than {build}'s: "
                      f"run the pass again (counts.py count {build}, or ctest --test-dir {build} -L speed)")
    return passed


def class_counts(passed):
    """bits -> the budget's count line for the class."""
    sums = {}
    for job in passed["jobs"]:
        if job["use"] != "class":
            continue
        s = sums.setdefault(job["label"], {"low": None, "values": 0, "tests": 0, "ir": 0, "missed": 0})
        for number in job["numbers"]:
            s["values"] += 1
            s["tests"] += number["n"] - 2
            s["ir"] += number["ir"]
            s["missed"] += number["missed"]
    return sums


def impossible(instructions, mispredictions, values=None):
    """Why a class's count cannot be right, or None: its instructions and
    mispredicted branches summed over VALUES n (a count), or a test's (a
    ceiling, VALUES None). Every n's partner loop runs instructions, and
    ends on its exit, which callgrind's predictor, having seen the loop go
    round n - 3 times, mispredicts as a rule (the budgets' classes
    mispredict 11 times an n at the least): a class counted over no n, with
    no instructions or no mispredictions, or a ceiling of none of either,
    is a misreading of the events, never a faster loop."""
    if values is not None and values < 1:
        return "counted over no n"
    if instructions <= 0:
        return "no instructions"
    if mispredictions <= 0:
        over_n = f" over {values} n" if values is not None else " a test"
        return f"no mispredictions{over_n}, where every n's partner loop mispredicts its exit"
    return None


def impossible_ceilings(ceilings):
    return [f"{bits} bits: {why}" for bits, c in sorted(ceilings.items()) if (why := impossible(c[0], c[1]))]


def refuse_impossible(what, wrong):
    if wrong:
        raise Failure(f"{what} that cannot be right, refused: no budget is checked against them or written with "
                      "them (a misreading of callgrind's events, or of the budget):\n  " + "\n  ".join(wrong))


def count_lines(build, passed):
    classes = driver_classes(build)
    sums = class_counts(passed)
    lines, wrong = {}, []
    for bits, (low, high, stride) in sorted(classes.items()):
        s = sums.get(bits, {"values": 0, "tests": 0, "ir": 0, "missed": 0})
        why = impossible(s["ir"], s["missed"], s["values"])
        if why:
            wrong.append(f"{bits} bits: {why}")
            continue
        lines[bits] = (f"{bits} {low} {high} {stride} {s['values']} {s['tests']} "
                       f"{s['ir'] / s['tests']:.4f} {s['missed'] / s['tests']:.5f}")
    refuse_impossible("counts", wrong)
    return lines


# The pins, read by tools/machine_code.py.

def read_function(program, name):
    found = code.function(code.load(program), name)
    if found is None:
        raise Failure(f"{program} has no {name}: the compiler expanded it where it is called, where no loop "
                      "counted apart can be held to it")
    return found


def pins(build):
    """The pins of the budget, key -> value, and the partner loop's
    normalised listing, one instruction a line."""
    compiler = setting(build)["compiler"]
    program = built(build, "totient-ratio")
    facts_program = built(build, "totient-kernel-facts")
    facts = code.kernel_facts(facts_program)
    loop = code.listing(read_function(program, PARTNER_LOOP))
    pinned = {"compiler": compiler, "partner loop": code.digest(loop),
              "main": code.digest(code.listing(read_function(program, "main")))}
    facts_code = code.load(facts_program)
    # The plain step has no statements: the loop's digest pins its code.
    for name in ("trailing-zeros", "step", "zeroed-step") if facts.assembly_step else ():
        statement = code.statement(facts_code, facts, name)
        if statement is None:
            raise Failure(f"cannot read the statement {name} from {facts_program}")
        pinned[f"statement {name}"] = "; ".join(code.texts(statement, "sized"))
        pinned[f"operands {name}"] = facts.operands.get(name, "")
    pinned["table"] = " ".join(f"{width}:{steps}" for width, steps in facts.rows)
    return pinned, loop.splitlines()


# The budget file.

LISTING_PREFIX = "loop | "


def read_budget(path):
    with open(path, encoding="utf-8") as file:
        lines = file.read().splitlines()
    budget = {"pins": {}, "counts": {}, "ceilings": {}, "history": [], "listing": []}
    for line in lines:
        if line.startswith(LISTING_PREFIX):
            budget["listing"].append(line[len(LISTING_PREFIX):])
        elif re.match(r"^(raised|first ceiling) |^  \| ", line):
            budget["history"].append(line)
        elif m := re.fullmatch(r"ceiling (\d+) bits: instructions ([0-9.]+), mispredictions ([0-9.]+)", line):
            budget["ceilings"][int(m[1])] = (float(m[2]), float(m[3]), m[2], m[3])
        elif re.match(r"^\d+ ", line):
            budget["counts"][int(line.split()[0])] = line
        elif not line.startswith("#") and ": " in line:
            key, value = line.split(": ", 1)
            budget["pins"][key] = value
    return budget


def over(value, ceiling):
    return 100 * (value - ceiling) / ceiling if ceiling > 0 else (1e9 if value > 0 else 0)


def ratchet(lines, ceilings):
    """The report of each class against its ceilings, and the classes over."""
    report, over_classes = [], []
    for bits, line in sorted(lines.items()):
        words = line.split()
        instructions, missed = float(words[6]), float(words[7])
        if bits not in ceilings:
            report.append(f"{bits:2d} bits: no ceiling in the budget")
            over_classes.append(bits)
            continue
        ci, cm = ceilings[bits][:2]
        di, dm = over(instructions, ci), over(missed, cm)
        verdict = []
        if di > INSTRUCTION_TOLERANCE:
            verdict.append(f"instructions {di:+.2f} % over the ceiling (tolerance {INSTRUCTION_TOLERANCE} %)")
        if dm > MISPREDICT_TOLERANCE:
            verdict.append(f"mispredictions {dm:+.1f} % over the ceiling (tolerance {MISPREDICT_TOLERANCE:g} %)")
        if verdict:
            over_classes.append(bits)
        report.append(f"{bits:2d} bits, {int(words[4]):4d} n of [{int(words[1]):6d}, {int(words[2]):7d}): "
                      f"{instructions:8.3f} instructions a test ({di:+6.2f} %, ceiling {ci:8.3f}), {missed:7.4f} "
                      f"mispredicted ({dm:+7.1f} %, ceiling {cm:7.4f})" + (": " + "; ".join(verdict) if verdict else ""))
    return report, over_classes


def write_budget(path, build, pinned, loop, lines, ceilings, history):
    compiler = pinned["compiler"]
    cache = open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8").read()
    cxx = re.search(r"^CMAKE_CXX_COMPILER:[A-Z]*=(.*)$", cache, re.M)[1]
    version = program_output([cxx, "--version"]).splitlines()[0]
    step = "the plain C++ step" if plain_step(build) else "the assembly step"
    out = [
        "# Instructions and mispredicted branches (callgrind --branch-sim=yes) per coprimality test",
        f"# of the shipped partner loop with {step}, built by {compiler}, by the width of n, over n from",
        f"# first below last by stride; checked by tests/speed/counts.py budget (ctest --test-dir build/{preset(build)}",
        "# -L speed), with the code it was counted for. After a change of that code:",
        f"#   cmake --workflow --preset {preset(build)} && tests/speed/counts.py budget build/{preset(build)} --update",
        "# which cannot raise a ceiling; only --raise-ceiling CLASSES TIMING-FILE does, on the output",
        f"# of {timing_command(build)}, and writes that timing below, under \"raised\".",
        f"# Counted with: {version} ({setting(build)['setting']})",
    ]
    out += [f"{key}: {value}" for key, value in pinned.items()]
    out.append("# bits first last stride values tests instructions mispredictions")
    out += [line for _, line in sorted(lines.items())]
    out.append(f"# The most each class may count a test, within {INSTRUCTION_TOLERANCE} % (instructions) and "
               f"{MISPREDICT_TOLERANCE:g} % (mispredictions).")
    out += [f"ceiling {bits} bits: instructions {c[2]}, mispredictions {c[3]}" for bits, c in sorted(ceilings.items())]
    out += history
    out.append("# The partner loop whose digest is pinned above, one instruction a line (jumps within it as")
    out.append("# offsets, other addresses by symbol): an accepted change shows here as the instructions changed.")
    out += [LISTING_PREFIX + line for line in loop]
    with open(path + ".new", "w", encoding="utf-8") as file:
        file.write("\n".join(out) + "\n")
    os.replace(path + ".new", path)


# The raised lines and the timing they rest on.

def margin():
    return build_facts.margin()


def timing_value(text):
    """A ratio as a timing tool printed it, or a Failure naming it."""
    try:
        return float(text)
    except ValueError:
        raise Failure(f"the timing's ratio {text!r} is no number") from None


def read_text(path, what):
    """The text of the file at PATH, or a Failure naming it as WHAT."""
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            return file.read()
    except OSError as error:
        raise Failure(f"cannot read {what} {path}: {error.strerror}") from None


def read_timing(text):
    """What a timing tool's output shows: (tool, processor, load, run ratio,
    {bits: ratio}), or a Failure saying what it lacks. The tools: the timing
    gate (totient-speed-gate, as tests/check_speed.sh prints it: the
    program's partner loop against the previous kernel) and the two-header
    comparison (bench/lab compare-headers: A, the code before, against B, the
    new; its windows named by their first n's width)."""
    processor = re.search(r"^processor: (.*family \d+ model \d+.*)$", text, re.M)
    load = re.search(r"^load average: ([0-9.]+ [0-9.]+ [0-9.]+)$", text, re.M)
    missing = [what for what, found in (("a processor line (processor: ... family F model M)", processor),
                                        ("a load line (load average: A B C)", load)) if not found]
    rows = {}
    gate = tables.headed_rows(text, "width")
    windows = tables.headed_rows(text, "window")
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
            rows[int(row["first"]).bit_length()] = timing_value(row["a_over_b"])
        ratio = min(rows.values()) if rows else None
    else:
        raise Failure("the timing is no output of the project's timing tools (tests/check_speed.sh, the timing "
                      "gate; bench/lab compare-headers, the two-header comparison)")
    if ratio is None or not rows:
        missing.append("its table and ratio")
    if missing:
        raise Failure(f"the {tool} output names no " + ", nor ".join(missing))
    return tool, processor[1], load[1], ratio, rows


# A class the tool does not time takes the run's ratio, only for the first
# ceilings of a new budget ("from no ceiling").
RAISED = re.compile(r"raised (\d+) bits: from (.*) to instructions ([0-9.]+), mispredictions ([0-9.]+), "
                    r"timed by (\S+): ratio ([0-9.]+)( \(the run's\))?(, accepted loss)?:$")
FIRST = re.compile(r"first ceiling (\d+) bits: instructions ([0-9.]+), mispredictions ([0-9.]+), timed by hand:$")


def check_history(path):
    """Each raised line against the timing quoted under it; returns bits ->
    the highest ceiling its lines allow."""
    with open(path, encoding="utf-8") as file:
        lines = [line for line in file.read().splitlines()
                 if re.match(r"^(raised|first ceiling) |^  \| ", line)]
    allowed, errors, raised_seen = {}, [], False
    blocks = []
    for line in lines:
        if line.startswith("  | "):
            if not blocks:
                errors.append(f"a timing line before any raised line: {line}")
                continue
            blocks[-1][1].append(line[4:])
        else:
            blocks.append((line, []))
    pending = []
    for head, quoted in blocks:
        pending.append(head)
        if not quoted:
            continue
        timing = "\n".join(quoted)
        for line in pending:
            if m := FIRST.match(line):
                bits = int(m[1])
                if raised_seen or bits in allowed:
                    errors.append(f"{line}: a first ceiling stands only before every raised line, one a class")
                allowed[bits] = (float(m[2]), float(m[3]))
            elif m := RAISED.match(line):
                raised_seen = True
                bits = int(m[1])
                try:
                    tool, _, _, ratio, rows = read_timing(timing)
                except Failure as failure:
                    errors.append(f"{line}\n    {failure}")
                    continue
                shown = ratio if m[7] else rows.get(bits)
                if m[7] and m[2] != "no ceiling" and rows and bits > min(rows):
                    errors.append(f"{line}\n    the run's ratio stands for a class only in a new budget's first "
                                  f"ceilings, or for one narrower than every class the tool times ({sorted(rows)})")
                elif tool != m[5] or shown is None or abs(shown - float(m[6])) > 0.0005:
                    errors.append(f"{line}\n    the timing under it is {tool}'s, and shows "
                                  f"{'no row for ' + str(bits) + ' bits' if shown is None else 'the ratio ' + str(shown)}")
                elif shown < margin() and not m[8]:
                    errors.append(f"{line}\n    a ratio below the gate's margin {margin()} with no accepted loss")
                allowed[bits] = (float(m[3]), float(m[4]))
            else:
                errors.append(f"{line}: neither a raised line on a timing tool's output nor a first ceiling")
        pending = []
    if pending:
        errors.append(f"{pending[-1]}: no timing under it")
    if errors:
        raise Failure(f"{path}: the rises of its ceilings do not rest on the project's timing:\n  " + "\n  ".join(errors))
    return allowed


def check_ceilings_allowed(path, budget):
    allowed = check_history(path)
    wrong = [f"{bits} bits: ceiling {c[2]}, {c[3]}, above what its first and raised lines allow "
             f"({allowed[bits] if bits in allowed else 'none'})"
             for bits, c in sorted(budget["ceilings"].items())
             if bits not in allowed or c[0] > allowed[bits][0] or c[1] > allowed[bits][1]]
    if wrong:
        raise Failure(f"{path}: ceilings no rise accounts for:\n  " + "\n  ".join(wrong))


def raised():
    paths = sorted(os.path.join(BUDGETS, name) for name in os.listdir(BUDGETS) if name.endswith(".txt"))
    for path in paths:
        check_ceilings_allowed(path, read_budget(path))
    print(f"every ceiling of {', '.join(os.path.basename(p) for p in paths)} rests on its first ceiling or on "
          "a raise with the timing tool's output")


# The budget's check and its update.

def search_shape(build):
    shape = os.path.join(build, "totient-search-shape")
    if not os.path.exists(shape):
        raise Failure(f"{shape} not found: the budget is written only for a main that examines every n in order, "
                      "which it shows; build it with: cmake --workflow --preset release")
    done = subprocess.run([shape], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)
    if done.returncode != 0:
        raise Failure(f"{shape} fails, so no budget is written for this main:\n{done.stdout.strip()}")


def shipped_and_expanded(build):
    """The guards that make the counted loop the shipped one: the test forced
    in line and expanded in it, and the loop counted the program's, called on
    every round of main. The update runs them, so that it writes no budget for
    code they fail."""
    speed = os.path.join(SOURCE, "tests", "speed")
    checks = [[os.path.join(speed, "inlined.py"), "--forced-inline", built(build, "totient-forced-inline"),
               built(build, "totient-ratio"), "", built(build, "totient-kernel-facts")],
              [os.path.join(speed, "shipped_loop.py"), built(build, "totient-ratio"),
               built(build, "totient-callgrind-window")]]
    for check in checks:
        done = subprocess.run([sys.executable] + check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              check=False)
        if done.returncode != 0:
            raise Failure(f"{os.path.basename(check[0])} fails, so no budget is written for this code:\n"
                          f"{done.stdout.strip()}")


def budget(build, mode, raise_classes=None, timing_file=None, accept_loss=False):
    compiler = setting(build)["compiler"]
    path = budget_path(build)
    classes = driver_classes(build)
    exists = os.path.exists(path)
    plain = plain_step(build)
    if mode == "first" and (exists or not plain):
        raise Failure(f"{path}: first ceilings are written only for a new budget of the plain step; "
                      + ("it exists" if exists else "an assembly step's is made with --raise-ceiling all on the "
                         "timing gate's output"))
    if not exists and plain and mode != "first":
        raise Failure(f"no instruction budget for the plain step built by {compiler}, the compiler of {build}: "
                      f"{path} is not there. Every compiler a supported release ships has its own. Time the "
                      "plain step against the assembly step (bench/lab time-to-line, alternated, one core), "
                      "write how and what it measured, with the processor and the load, in NOTE-FILE, and run\n"
                      f"  tests/speed/counts.py budget {build} --first-ceilings NOTE-FILE\nthen commit {path}.")
    if not exists and not plain and not (mode == "raise" and raise_classes == "all"):
        raise Failure(f"no instruction budget for {compiler}, the compiler of {build}: {path} is not there. Every "
                      "compiler a supported release ships has its own. Make one: time the shipped loop with\n"
                      f"  taskset -c CORE tests/check_speed.sh {build} > TIMING-FILE\nand run\n"
                      f"  tests/speed/counts.py budget {build} --raise-ceiling all TIMING-FILE\nthen commit {path}.")
    old = read_budget(path) if exists else {"pins": {}, "counts": {}, "ceilings": {}, "history": [], "listing": []}
    missing = [bits for bits in sorted(classes) if bits not in old["ceilings"]]
    if exists and missing and mode == "check":
        raise Failure(f"{path} holds no ceiling for {', '.join(f'{b} bits' for b in missing)}: a width of an n "
                      "below the program's bound; raise one with --raise-ceiling and the timing")
    if exists and mode == "check":
        check_ceilings_allowed(path, old)
        refuse_impossible(f"{path}: ceilings", impossible_ceilings(old["ceilings"]))
    if raise_classes and raise_classes != "all" and not re.fullmatch(r"\d+(,\d+)*", raise_classes):
        raise Failure(f"CLASSES {raise_classes!r}: give the classes' bits, comma-separated (20 or 18,19,20), or all")
    raising = sorted(classes) if raise_classes == "all" else (
        [int(word) for word in raise_classes.split(",")] if raise_classes else [])
    unknown = [bits for bits in raising if bits not in classes]
    if unknown:
        raise Failure(f"no class of {unknown} bits: the classes are {sorted(classes)}")
    if mode == "raise":
        timing = read_text(timing_file, "the timing file")
        tool, processor, load, ratio, rows = read_timing(timing)
        # The tools time the widest classes, which hold nearly all of a run's
        # tests; the run's ratio, weighted by those tests, stands for a
        # class narrower than any they time, and the raised line says so.
        shown = {bits: (rows[bits], "") if bits in rows else (ratio, " (the run's)") for bits in raising}
        untimed = [bits for bits in raising if bits not in rows and bits > min(rows)]
        if untimed and exists:
            raise Failure(f"{timing_file}: {tool}'s output times no "
                          f"{', '.join(f'{b}-bit' for b in untimed)} row: a ceiling is raised only on the timing of "
                          f"its class (it times {sorted(rows)}), or on the run's for a class narrower than all of them")
        slow = [bits for bits in raising if shown[bits][0] < margin()]
        if slow and not accept_loss:
            raise Failure(f"{timing_file}: {tool} shows the new code slower than the gate's margin {margin()} at "
                          f"{', '.join(f'{b} bits ({shown[b][0]})' for b in slow)}: refused. If the loss is meant, say "
                          "so with --accept-loss, which writes \"accepted loss\" into the raised line")
    if mode != "check":
        # The update's own order: the search's shape, the answers, then the
        # pass, so that a budget is written only for this build's counts.
        search_shape(build)
        shipped_and_expanded(build)
        answers(build)
        count(build)
    pinned, loop = pins(build)
    passed = read_pass(build)
    lines = count_lines(build, passed)
    if exists:
        fewer = []
        for bits, line in sorted(lines.items()):
            want = old["counts"].get(bits)
            if want and want.split()[:5] != line.split()[:5]:
                fewer.append(f"{bits} bits: counted as \"{' '.join(line.split()[:5])}\", the budget says "
                             f"\"{' '.join(want.split()[:5])}\" (bits first last stride values)")
        if fewer and mode == "check":
            raise Failure(f"the classes are not counted over the n the budget says, {path}:\n  " + "\n  ".join(fewer))
    report, over_classes = ratchet(lines, old["ceilings"])
    changed = [f"  {key}:\n    budget: {old['pins'].get(key)}\n    built:  {value}"
               for key, value in pinned.items() if old["pins"].get(key) != value]
    if mode == "check":
        print(f"{path}, for {compiler}: the counts of {build} against the ceilings")
        print("\n".join(report))
        if over_classes:
            raise Failure(f"the partner loop's counts rose past their ceilings at "
                          f"{','.join(map(str, over_classes))} bits, in {path}. --update never raises them; a rise "
                          f"that timing shows to be worth it is accepted only with that timing:\n"
                          f"  taskset -c CORE {timing_command(build)} > TIMING-FILE\n"
                          f"  tests/speed/counts.py budget {build} --raise-ceiling "
                          f"{','.join(map(str, over_classes))} TIMING-FILE" +
                          ("\nThe code changed since the budget was counted:\n" + "\n".join(changed) if changed else ""))
        if changed:
            raise Failure(f"{path} was counted for other code than {build} builds:\n" + "\n".join(changed) +
                          f"\nIts counts are within the ceilings. Write the budget for it (this cannot raise a "
                          f"ceiling):\n  tests/speed/counts.py budget {build} --update")
        if old["listing"] != loop:
            raise Failure(f"{path}: its listing of the partner loop is not the one its digest pins; write it "
                          f"with: tests/speed/counts.py budget {build} --update")
        off = []
        for bits, line in sorted(lines.items()):
            want = old["counts"][bits].split()
            got = line.split()
            di, dm = over(float(got[6]), float(want[6])), over(float(got[7]), float(want[7]))
            if abs(di) > INSTRUCTION_TOLERANCE or abs(dm) > MISPREDICT_TOLERANCE:
                off.append(f"  {bits} bits: {got[6]} and {got[7]} against {want[6]} and {want[7]}")
        if off:
            raise Failure("the counts are not the budget's, though the code is the one it pins:\n" + "\n".join(off) +
                          f"\nvalgrind ({passed['valgrind']}) differs from the budget's. Write them:\n"
                          f"  tests/speed/counts.py budget {build} --update")
        print("the shipped partner loop's counts are the budget's, and every width class is within its ceilings")
        return

    ceilings = {}
    history = list(old["history"])
    for bits, line in sorted(lines.items()):
        words = line.split()
        if bits in raising:
            ceilings[bits] = (float(words[6]), float(words[7]), words[6], words[7])
        elif bits in old["ceilings"]:
            # The lower of the old ceiling and the count, for each count.
            c = old["ceilings"][bits]
            i = (c[0], c[2]) if c[0] <= float(words[6]) else (float(words[6]), words[6])
            m = (c[1], c[3]) if c[1] <= float(words[7]) else (float(words[7]), words[7])
            ceilings[bits] = (i[0], m[0], i[1], m[1])
    if mode == "first":
        note = read_text(timing_file, "the note file").rstrip("\n").splitlines()
        if not note:
            raise Failure(f"{timing_file} is empty: the first ceilings stand on the note of how the step was timed")
        ceilings = {bits: (float(line.split()[6]), float(line.split()[7]), line.split()[6], line.split()[7])
                    for bits, line in lines.items()}
        history = [f"first ceiling {bits} bits: instructions {c[2]}, mispredictions {c[3]}, timed by hand:"
                   for bits, c in sorted(ceilings.items())] + ["  | " + line for line in note]
    if mode == "raise":
        for bits in raising:
            before = old["ceilings"].get(bits)
            source = f"instructions {before[2]}, mispredictions {before[3]}" if before else "no ceiling"
            history.append(f"raised {bits} bits: from {source} to instructions {ceilings[bits][2]}, mispredictions "
                           f"{ceilings[bits][3]}, timed by {tool}: ratio {shown[bits][0]:.3f}{shown[bits][1]}"
                           f"{', accepted loss' if shown[bits][0] < margin() else ''}:")
        history += ["  | " + line for line in timing.rstrip("\n").splitlines()]
    if exists:
        print("the counts of this build against the ceilings they are held to:")
        print("\n".join(report))
    refuse_impossible("ceilings", impossible_ceilings(ceilings))
    write_budget(path, build, pinned, loop, lines, ceilings, history)
    print(f"wrote {path}")
    _, still_over = ratchet(lines, ceilings)
    if still_over:
        raise Failure(f"but the counts rose past their ceilings at {','.join(map(str, still_over))} bits: the check "
                      "fails on them until this change is undone, or timing shows the rise is worth it and the "
                      f"ceiling is raised: tests/speed/counts.py budget {build} --raise-ceiling "
                      f"{','.join(map(str, still_over))} TIMING-FILE")
    print("The budget holds for this code now, whose answers are right for every n counted: before committing it, "
          "time what changed and give the figures (with the processor and the load) in the commit message:\n"
          f"  taskset -c CORE {timing_command(build)}")


# Every pair.

def every_pair(build):
    """The shipped partner loop tests every partner 2 ... n - 1 of n once:
    for every n the pass counted (every n of the budget's classes, and the
    two smallest and two largest of each), the loop goes round n - 2 times,
    and its tests of the pairs that are not both even (the others are
    answered at once, with no step) begin the width tests n - 2 times for odd
    n and (n - 2) / 2 times for even n. A loop that tests half the partners
    and doubles the count, that skips the even partners of an even n, or that
    goes round n - 2 times but tests fewer pairs, prints the same answers
    faster; here it fails, with the n and the counts. The partner loop is the
    innermost loop around the first width tests, in its control flow; a
    compiler that tests two partners a round (an unrolled loop) fails here,
    and says how often the loop went round."""
    passed = read_pass(build)
    where = passed["places"]
    if "unreadable" in where:
        raise Failure(f"cannot read the partner loop of {build}/totient-callgrind-window ({PARTNER_LOOP}): "
                      f"{where['unreadable']}")
    offsets = {key: " ".join(f"+0x{a - passed['entry']:x}" for a in where[key]) for key in ("rounds", "tests")}
    checked = {}
    bad = []
    for job in passed["jobs"]:
        for number in job["numbers"]:
            n = number["n"]
            not_both_even = (n - 2) // 2 if n % 2 == 0 else n - 2
            if number["calls"] != 1:
                verdict = f"the function was called {number['calls']} times in this count, not once"
            elif number["rounds"] != n - 2:
                verdict = f"the partner loop went round {number['rounds']} times, not n - 2 = {n - 2}"
            elif number["began"] != not_both_even:
                verdict = (f"the tests began the width tests {number['began']} times, not once for each of the "
                           f"{not_both_even} partners that are not both even with n")
            else:
                verdict = None
            checked[n] = job["label"]
            if verdict:
                bad.append(f"  {job['label']} {'bits' if job['use'] != 'window' else ''} n = {n}: {verdict}")
    place = f"{PARTNER_LOOP} (rounds begin at {offsets['rounds']}; width tests at {offsets['tests']})"
    if bad:
        raise Failure(f"the shipped partner loop does not test every partner 2 ... n - 1 once: {place}\n" +
                      "\n".join(bad[:20]) + (f"\n  and {len(bad) - 20} n more" if len(bad) > 20 else ""))
    print(f"the shipped partner loop tests every partner 2 ... n - 1 once, for each of the {len(checked)} n counted "
          f"(every width class, its ends, the documents' windows): {place}")


# The documents' figures.

def figures(build):
    passed = read_pass(build)
    compiler = build_facts.compiler_key(passed["compiler"])
    for name in DOCUMENT_WINDOWS:
        jobs = [job for job in passed["jobs"] if job["use"] == "window" and job["label"] == name]
        addresses = {}
        ns = []
        for job in jobs:
            ns += [number["n"] for number in job["numbers"]]
            for address, value in job["addresses"].items():
                addresses[address] = addresses.get(address, 0) + value
        tests, both_even = callgrind.pair_counts(ns)
        split = callgrind.split_counts(addresses, tests, both_even)
        key = f"callgrind-counts {compiler} program {name}"
        print(f"{key} per-test\t{split.per_test:.2f}")
        if split.odd_pairs is not None:
            print(f"{key} odd-pairs\t{split.odd_pairs:.2f}")
            print(f"{key} both-even\t{sum(split.both_even_path)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("command", choices=["classes", "answers", "count", "budget", "every-pair", "raised", "figures"])
    parser.add_argument("build", nargs="?", default="build/release")
    parser.add_argument("--update", action="store_true")
    parser.add_argument("--raise-ceiling", nargs=2, metavar=("CLASSES", "TIMING-FILE"))
    parser.add_argument("--accept-loss", action="store_true")
    parser.add_argument("--first-ceilings", metavar="NOTE-FILE")
    args = parser.parse_args()
    try:
        if args.command == "classes":
            classes(args.build)
        elif args.command == "answers":
            answers(args.build)
        elif args.command == "count":
            count(args.build)
        elif args.command == "raised":
            raised()
        elif args.command == "every-pair":
            every_pair(args.build)
        elif args.command == "figures":
            figures(args.build)
        elif args.first_ceilings:
            budget(args.build, "first", timing_file=args.first_ceilings)
        elif args.raise_ceiling:
            budget(args.build, "raise", args.raise_ceiling[0], args.raise_ceiling[1], args.accept_loss)
        else:
            budget(args.build, "update" if args.update else "check")
    except (Failure, build_facts.Missing, callgrind.CallgrindError, code.Unreadable) as failure:
        print(failure)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
