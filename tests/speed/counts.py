#!/usr/bin/python3
"""The counted speed guards of a release build, all served by one callgrind
pass over the shipped partner loop (tools/callgrind.py runs and reads it).

    counts.py classes BUILD        the driver's width classes are the program's
    counts.py answers BUILD        the counted loop's count is the totient for every n counted
    counts.py count BUILD          the pass: BUILD/speed-counts.json
    counts.py every-pair BUILD     every partner 2 ... n - 1 of every n counted tested once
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

The instruction budget (tests/speed/budget.py) reads the pass's sums of each
class (count_lines) and the pins of the code (pins).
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

PARTNER_LOOP = code.PARTNER_LOOP
NARROWEST = 8
# Tests a piece of the pass at most, so that the wide classes share out
# over the cores; the same pieces whatever the cores.
PIECE_TESTS = 4_000_000
DOCUMENT_WINDOWS = ("callgrind-high", "callgrind-low")


class Failure(Exception):
    """A guard's verdict: the message says what failed and what to do."""


def program_output(argv):
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=False)
    if done.returncode != 0:
        raise Failure(f"{' '.join(argv)} exited with status {done.returncode}: {done.stderr.strip()}")
    return done.stdout


def setting(build):
    return build_facts.setting(build)


def plain_step(build):
    return build_facts.plain_step(build)


# The classes.

def derived_classes(bound):
    """bits -> (low, high): every width of an n below the bound."""
    return {bits: (1 << (bits - 1), min(1 << bits, bound)) for bits in range(NARROWEST, (bound - 1).bit_length() + 1)}


def driver_classes(build):
    """The driver's classes, each checked against the program's: bits ->
    (low, high, stride)."""
    facts = program_output([build_facts.built(build, "totient-kernel-facts")])
    bound = next((int(line.split()[1]) for line in facts.splitlines() if line.startswith("bound ")), None)
    if bound is None:
        raise Failure(f"{build}/totient-kernel-facts prints no bound")
    listed = {}
    for line in program_output([build_facts.built(build, "totient-callgrind-window"), "classes"]).splitlines():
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
    driver = build_facts.built(build, "totient-callgrind-window")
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
    listed = program_output([build_facts.built(build, "totient-windows")] + list(DOCUMENT_WINDOWS)).splitlines()
    for name, line in zip(DOCUMENT_WINDOWS, listed):
        first, last, stride = (int(word) for word in line.split())
        jobs += [("window", name, start, end, stride) for start, end in pieces(first, last, stride)]
    return jobs


def places(build, driver):
    """Where a round of the counted partner loop begins and its first width
    tests, read from its control flow (tools/machine_code.py), as {"rounds": [...],
    "tests": [...]}, or {"unreadable": REASON}."""
    try:
        facts = code.kernel_facts(build_facts.built(build, "totient-kernel-facts"))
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
    driver = build_facts.built(build, "totient-callgrind-window")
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
    if passed.get("driver") != file_digest(build_facts.built(build, "totient-callgrind-window")):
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
    program = build_facts.built(build, "totient-ratio")
    facts_program = build_facts.built(build, "totient-kernel-facts")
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
    parser.add_argument("command", choices=["classes", "answers", "count", "every-pair", "figures"])
    parser.add_argument("build", nargs="?", default="build/release")
    args = parser.parse_args()
    try:
        if args.command == "classes":
            classes(args.build)
        elif args.command == "answers":
            answers(args.build)
        elif args.command == "count":
            count(args.build)
        elif args.command == "every-pair":
            every_pair(args.build)
        elif args.command == "figures":
            figures(args.build)
    except (Failure, build_facts.Missing, callgrind.CallgrindError, code.Unreadable) as failure:
        print(failure)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
