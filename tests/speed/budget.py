#!/usr/bin/python3
"""The instruction budget of a release build: its file's format, the ratchet
on its ceilings, their raises on a timing of the change against the code it
replaces, and the history of each budget, which no commit may rewrite. The
counts come from the one callgrind pass of tests/speed/counts.py.

    budget.py BUILD                  the pass's counts against the budget of the build's compiler and step
    budget.py BUILD --update         builds BUILD, runs its guards (ctest -L before-budget), then writes the budget
    budget.py BUILD --raise-ceiling CLASSES [--accept-loss]
                                     the same, then times the change against the code it replaces and raises
    budget.py BUILD --first-ceilings NOTE-FILE [--accept-loss]    a new budget
    budget.py BUILD --as-written     the budget that --update would write from the pass is the file, byte for byte
    budget.py BUILD --timed-again    each raise that stands for the kernel header as it is now, timed again
    budget.py --history              every budget's raised lines, and its history in git

The file (tests/instruction-budget/COMPILER-VERSION.txt for the assembly
step, COMPILER-VERSION-portable.txt for the plain C++ step, which
build/release-portable builds): the pins of the code, the counts, the
ceilings, their history, and the partner loop's listing as its digest reads
it, so that an accepted change of the loop shows its instructions in the
diff. The ratchet: --update lowers a ceiling a count fell below and never
raises one; the counts of the code the budget pins, counted again within the
tolerances, are the counts it holds, so that the file written from unchanged
code is the file committed.

A raise (--raise-ceiling CLASSES) times the change itself: src/coprime.hpp of
the commit that last wrote the budget (A, from git) against the working
tree's (B), one process, eight code positions, a width window for each class
raised, compiled as BUILD compiles (bench/lab compare-headers --build BUILD
--widths CLASSES), and quotes that output under the raised line with A's
commit and the blob ids of both headers. A ratio A over B below the raise's
margin (tests/speed/raise-margin.txt, the noise of that comparison on the
unchanged tree) is refused unless --accept-loss writes "accepted loss" into
the line. The check reads every raised line again: the comparison's form,
the ratio of its class, and against git, that A is the code replaced (an
ancestor of the commit that adds the line, pinning the same loop as that
commit's parent) and that B is the header that commit holds; and each raise
that stands for the header as it is now is timed again (--timed-again, a
serial test), so that a comparison typed by hand carries no raise.

A budget begins with its first ceilings (--first-ceilings NOTE-FILE: the
counts, and the note of how the step's speed was measured, with the
processor and the load). The history, read from git by --history: the
first-ceiling lines stay those of the commit that first wrote them; a budget
that existed stays, and is made again only under a "made again, accepted
loss" line naming the commit of the budget it replaces (--first-ceilings
--accept-loss writes it); the history lines only grow; and a ceiling above
its predecessor's has a raised line added with it, from the old ceiling (or
the lower one the update before the raise left) to the new. A tree without
history (a shallow clone, no git, git not installed) is said so and passes.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE, "tools"))
import counts  # noqa: E402  (tests/speed/counts.py, the callgrind pass and the pins)
import tables  # noqa: E402  (tools/tables.py, the reader of the tools' output)

Failure = counts.Failure
# Per cent of its ceiling that a count may exceed it by: the noise floors,
# from the counts of one unchanged kernel placed at eight other addresses, 16
# to 4,112 bytes on (callgrind's branch predictor is indexed by address): no
# class's instructions moved at all; mispredictions moved by up to 4.4 % at
# 12 bits, and by 0.1 % at most elsewhere. The faults this guard exists for
# raise a count by 3.3 % (instructions, the release built as MinSizeRel) to
# thousands of per cent (mispredictions, a count that branches on the answer).
INSTRUCTION_TOLERANCE = 0.5
MISPREDICT_TOLERANCE = 10.0
BUDGETS = counts.build_facts.BUDGETS
RAISE_MARGIN_FILE = os.path.join(SOURCE, "tests", "speed", "raise-margin.txt")
# The header the raise's comparison times: the kernel, whose is_coprime the
# program's partner loop calls for every pair.
KERNEL = "src/coprime.hpp"
# The speed guards --update runs before it writes (tests/speed/CMakeLists.txt
# gives them this label), with the fixtures they need.
BEFORE_BUDGET_LABEL = "before-budget"
RAISE_ROUNDS = 11
# How far below the margin a raise timed again may read and still hold: the
# spread of the comparison on the unchanged tree below one (0.993 at the
# lowest, tests/speed/raise-margin.txt), so that noise does not fail a raise
# that passed the margin when it was made.
RETIME_SLACK = 0.007
LISTING_PREFIX = "loop | "
QUOTE = "  | "


def budget_path(build):
    return counts.build_facts.budget_path(build)


def preset(build):
    return "release-portable" if counts.plain_step(build) else "release"


def margin():
    """The raise's margin: the least A over B a class may be raised on."""
    return counts.build_facts.margin_in(RAISE_MARGIN_FILE)


def read_text(path, what):
    """The text of the file at PATH, or a Failure naming it as WHAT."""
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            return file.read()
    except OSError as error:
        raise Failure(f"cannot read {what} {path}: {error.strerror}") from None


def read_timing(text):
    try:
        return tables.read_timing(text)
    except ValueError as error:
        raise Failure(str(error)) from None


# The file.

RAISED = re.compile(r"raised (\d+) bits: from (.*) to instructions ([0-9.]+), mispredictions ([0-9.]+), "
                    r"timed by compare-headers: ratio ([0-9.]+)(, accepted loss)?:$")
FIRST = re.compile(r"first ceiling (\d+) bits: instructions ([0-9.]+), mispredictions ([0-9.]+), timed by hand:$")
MADE_AGAIN = re.compile(r"made again, accepted loss: the budget of commit ([0-9a-f]{40}) replaced by the first "
                        r"ceilings below:$")
HISTORY = re.compile(r"^(raised |first ceiling |made again, )|^  \| ")
# The two headers as the raise names them in the comparison it quotes.
HEADER_A = re.compile(rf"^A: {re.escape(KERNEL)} of commit ([0-9a-f]{{40}}), blob ([0-9a-f]{{40}})$", re.M)
HEADER_B = re.compile(rf"^B: {re.escape(KERNEL)} of the change, blob ([0-9a-f]{{40}})$", re.M)


def parse_budget(text):
    budget = {"pins": {}, "counts": {}, "ceilings": {}, "history": [], "listing": []}
    for line in text.splitlines():
        if line.startswith(LISTING_PREFIX):
            budget["listing"].append(line[len(LISTING_PREFIX):])
        elif HISTORY.match(line):
            budget["history"].append(line)
        elif m := re.fullmatch(r"ceiling (\d+) bits: instructions ([0-9.]+), mispredictions ([0-9.]+)", line):
            budget["ceilings"][int(m[1])] = (float(m[2]), float(m[3]), m[2], m[3])
        elif re.match(r"^\d+ ", line):
            budget["counts"][int(line.split()[0])] = line
        elif not line.startswith("#") and ": " in line:
            key, value = line.split(": ", 1)
            budget["pins"][key] = value
    return budget


def read_budget(path):
    return parse_budget(read_text(path, "the budget"))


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


def recounted_within_noise(old_line, line):
    """Whether LINE counts the class over the n OLD_LINE does, within the
    tolerances of its counts."""
    old, new = old_line.split(), line.split()
    return (old[:6] == new[:6] and abs(over(float(new[6]), float(old[6]))) <= INSTRUCTION_TOLERANCE
            and abs(over(float(new[7]), float(old[7]))) <= MISPREDICT_TOLERANCE)


def header(step, compiler, tree_preset, counted_with):
    """The budget's first lines, which say what it holds and how it is kept."""
    tree = f"build/{tree_preset}"
    return [
        "# Instructions and mispredicted branches (callgrind --branch-sim=yes) per coprimality test",
        f"# of the shipped partner loop with {step}, built by {compiler}, by the width of n, over n",
        f"# from first below last by stride; checked by tests/speed/budget.py (ctest --test-dir {tree}",
        "# -L speed), with the code it was counted for. After a change of that code:",
        f"#   cmake --workflow --preset {tree_preset} && tests/speed/budget.py {tree} --update",
        f"# which cannot raise a ceiling; only tests/speed/budget.py {tree} --raise-ceiling CLASSES",
        "# does, on its own timing of the change against the code it replaces, quoted below.",
        f"# Counted with: {counted_with}",
    ]


def budget_text(build, pinned, loop, lines, ceilings, history):
    cache = read_text(os.path.join(build, "CMakeCache.txt"), "the build's cache")
    cxx = re.search(r"^CMAKE_CXX_COMPILER:[A-Z]*=(.*)$", cache, re.M)[1]
    version = counts.program_output([cxx, "--version"]).splitlines()[0]
    step = "the plain C++ step" if counts.plain_step(build) else "the assembly step"
    out = header(step, pinned["compiler"], preset(build), f"{version} ({counts.setting(build)['setting']})")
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
    return "\n".join(out) + "\n"


def write_file(path, text):
    with open(path + ".new", "w", encoding="utf-8") as file:
        file.write(text)
    os.replace(path + ".new", path)


# The history within a file: each raised line against the output quoted under it.

def history_blocks(lines):
    """(head line, [quoted lines]) for each history line that is not quoted,
    and the errors of quoted lines before any."""
    blocks, errors = [], []
    for line in lines:
        if line.startswith(QUOTE):
            if not blocks:
                errors.append(f"a quoted line before any raised or first-ceiling line: {line}")
                continue
            blocks[-1][1].append(line[len(QUOTE):])
        else:
            blocks.append((line, []))
    return blocks, errors


def check_history(path, text=None):
    """Each raised line against the timing quoted under it; returns bits ->
    the highest ceiling its lines allow."""
    history = parse_budget(read_text(path, "the budget") if text is None else text)["history"]
    blocks, errors = history_blocks(history)
    allowed, raised_seen = {}, False
    pending = []
    for number, (head, quoted) in enumerate(blocks):
        if MADE_AGAIN.match(head):
            if number != 0 or quoted:
                errors.append(f"{head}: a budget is made again only at the start of its history, with nothing "
                              "quoted under it")
            continue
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
                    tool, _, _, _, rows = read_timing(timing)
                except Failure as failure:
                    errors.append(f"{line}\n    {failure}")
                    continue
                shown = rows.get(bits)
                if tool != "compare-headers" or not HEADER_A.search(timing) or not HEADER_B.search(timing):
                    errors.append(f"{line}\n    the output under it is not the raise's comparison of the code "
                                  f"replaced (A, {KERNEL} of a commit) with the change (B), but {tool}'s")
                elif shown is None or abs(shown - float(m[5])) > 0.0005:
                    errors.append(f"{line}\n    the comparison under it shows "
                                  f"{'no row for ' + str(bits) + ' bits' if shown is None else 'the ratio ' + str(shown)}")
                elif shown < margin() and not m[6]:
                    errors.append(f"{line}\n    a ratio below the raise's margin {margin()} with no accepted loss")
                allowed[bits] = (float(m[3]), float(m[4]))
            else:
                errors.append(f"{line}: neither a raised line on the raise's comparison nor a first ceiling")
        pending = []
    if pending:
        errors.append(f"{pending[-1]}: no timing under it")
    if errors:
        raise Failure(f"{path}: the rises of its ceilings do not rest on the raise's timing:\n  " + "\n  ".join(errors))
    return allowed


def check_ceilings_allowed(path, budget, text=None):
    allowed = check_history(path, text)
    wrong = [f"{bits} bits: ceiling {c[2]}, {c[3]}, above what its first and raised lines allow "
             f"({allowed[bits] if bits in allowed else 'none'})"
             for bits, c in sorted(budget["ceilings"].items())
             if bits not in allowed or c[0] > allowed[bits][0] or c[1] > allowed[bits][1]]
    if wrong:
        raise Failure(f"{path}: ceilings no rise accounts for:\n  " + "\n  ".join(wrong))


# The history in git.

def git(*words, check=True):
    done = subprocess.run(["git", "-C", SOURCE] + list(words), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, check=False)
    if check and done.returncode != 0:
        raise Failure(f"git {' '.join(words)} failed: {done.stderr.strip()}")
    return done.stdout if done.returncode == 0 else None


def no_history():
    """Why this tree has no history to read, or None where it has."""
    if shutil.which("git") is None:
        return "git is not installed here"
    inside = git("rev-parse", "--is-inside-work-tree", check=False)
    if inside is None or inside.strip() != "true":
        return f"{SOURCE} is no git work tree"
    if git("rev-parse", "--is-shallow-repository").strip() == "true":
        return f"{SOURCE} is a shallow clone"
    return None


def relative(path):
    return os.path.relpath(path, SOURCE)


def version_at(commit, path):
    """The text of PATH at COMMIT, or None where the commit has no such file."""
    return git("show", f"{commit}:{relative(path)}", check=False)


def last_written(path):
    """The last commit that wrote the budget at PATH, or None."""
    found = git("log", "-1", "--format=%H", "--", relative(path)).strip()
    return found or None


def blob(commit, path):
    found = git("rev-parse", "--verify", "--quiet", f"{commit}:{path}", check=False)
    return found.strip() if found else None


def working_blob(path):
    return git("hash-object", "--", path).strip()


def first_block(history):
    """A history's first ceilings and the note under them, after any
    made-again line."""
    start = 1 if history and MADE_AGAIN.match(history[0]) else 0
    block = []
    for line in history[start:]:
        if line.startswith("raised "):
            break
        block.append(line)
    return block


def check_raise_ids(path, line, timing, commit):
    """The raised LINE's comparison, TIMING, against git: COMMIT adds the line
    (None: the working tree does); A is the code its parent holds, B the
    header it holds."""
    a = HEADER_A.search(timing)
    b = HEADER_B.search(timing)
    if not a or not b:
        return [f"{line}\n    names no commit and blobs of {KERNEL}"]
    parent = git("rev-parse", f"{commit}^1", check=False) if commit else git("rev-parse", "HEAD")
    if parent is None:
        return [f"{line}\n    added by {commit}, which has no parent: no code it replaces"]
    parent = parent.strip()
    b_now = working_blob(KERNEL) if commit is None else blob(commit, KERNEL)
    where = "the working tree" if commit is None else commit
    errors = []
    if git("merge-base", "--is-ancestor", a[1], parent, check=False) is None:
        errors.append(f"A, commit {a[1]}, is not in the history before {where}")
    elif blob(a[1], KERNEL) != a[2]:
        errors.append(f"A's blob {a[2]} is not {KERNEL} of commit {a[1]} ({blob(a[1], KERNEL)})")
    else:
        before, replaced = version_at(a[1], path), version_at(parent, path)
        pin = "partner loop"
        if before is None or replaced is None or \
                parse_budget(before)["pins"].get(pin) != parse_budget(replaced)["pins"].get(pin):
            errors.append(f"A, commit {a[1]}, is not the code {where} replaces: its budget pins another partner "
                          f"loop than the budget of {parent}")
    if b[1] != b_now:
        errors.append(f"B's blob {b[1]} is not {KERNEL} of {where} ({b_now})")
    if a[2] == b[1]:
        errors.append(f"A and B are the same {KERNEL}: a comparison of the code with itself")
    return [f"{line}\n    {error}" for error in errors]


def versions(path):
    """(commit, text or None) of PATH in the history, oldest first, then the
    working tree's where it differs from HEAD's."""
    commits = git("log", "--reverse", "--format=%H", "--", relative(path)).split()
    found = [(commit, version_at(commit, path)) for commit in commits]
    now = read_text(path, "the budget") if os.path.exists(path) else None
    if found and now != found[-1][1]:
        found.append((None, now))
    elif not found and now is not None:
        found.append((None, now))
    return found


def from_within(source, ceiling):
    """Whether a raised line's "from" SOURCE is at or below CEILING in both counts."""
    m = re.fullmatch(r"instructions ([0-9.]+), mispredictions ([0-9.]+)", source)
    return bool(m) and float(m[1]) <= ceiling[0] and float(m[2]) <= ceiling[1]


def check_git_history(path):
    """The errors of PATH's history in git."""
    errors = []
    birth = None  # (commit, first block)
    before = None  # (commit, budget) of the last version present
    gone = None
    for commit, text in versions(path):
        where = commit or "the working tree"
        if text is None:
            gone = where
            continue
        budget = parse_budget(text)
        history = budget["history"]
        if birth is None:
            if any(FIRST.match(line) for line in history):
                birth, before, gone = (where, first_block(history)), (commit, budget), None
            continue
        made_again = MADE_AGAIN.match(history[0]) if history else None
        if made_again and history[0] != (before[1]["history"] or [None])[0]:
            # A new start: the budget it replaces is the last one there was.
            if made_again[1] != before[0]:
                errors.append(f"{where}: the budget is made again naming commit {made_again[1]}, but the budget "
                              f"it replaces is that of {before[0]}")
            birth, before, gone = (where, first_block(history)), (commit, budget), None
            continue
        if gone:
            errors.append(f"{where}: the budget, gone at {gone}, is made again with no \"made again, accepted "
                          "loss\" line naming the commit of the one it replaces")
            gone = None
        if first_block(history) != birth[1]:
            errors.append(f"{where}: its first ceilings and their note are not those {birth[0]} wrote")
        old = before[1]
        if history[:len(old["history"])] != old["history"]:
            errors.append(f"{where}: the history lines of {before[0]} are not all kept, in order, at its start")
        added = history[len(old["history"]):]
        for bits, c in sorted(budget["ceilings"].items()):
            p = old["ceilings"].get(bits)
            if p is not None and c[0] <= p[0] and c[1] <= p[1]:
                continue
            source = f"instructions {p[2]}, mispredictions {p[3]}" if p else "no ceiling"
            # The raise starts from the ceiling as the update before it left
            # it: the predecessor's, or lower where the ratchet lowered it.
            if not any((m := RAISED.match(line)) and int(m[1]) == bits and (m[3], m[4]) == (c[2], c[3]) and
                       (m[2] == source or p is not None and from_within(m[2], p)) for line in added):
                errors.append(f"{where}: the {bits}-bit ceiling rose from {source} to instructions {c[2]}, "
                              f"mispredictions {c[3]} with no raised line from the one to the other added with it")
        blocks, _ = history_blocks(added)
        for head, quoted in blocks:
            if RAISED.match(head):
                errors += [f"{where}: {e}" for e in check_raise_ids(path, head, "\n".join(quoted), commit)]
        before = (commit, budget)
    if gone:
        errors.append(f"the budget is gone at {gone}: a compiler and step that had one keeps it (made again only "
                      "with --first-ceilings --accept-loss)")
    return errors


def history():
    paths = {os.path.join(BUDGETS, name) for name in os.listdir(BUDGETS) if name.endswith(".txt")}
    for path in sorted(paths):
        check_ceilings_allowed(path, read_budget(path))
    print(f"every ceiling of {', '.join(os.path.basename(p) for p in sorted(paths))} rests on its first ceiling "
          "or on a raise with the raise's comparison")
    why = no_history()
    if why:
        print(f"{why}: the budgets' history in git is not checked here (a full clone checks it)")
        return
    listed = git("log", "--format=", "--name-only", "--", relative(BUDGETS)).split()
    paths |= {os.path.join(SOURCE, name) for name in listed if re.fullmatch(r"[^/]+/[^/]+/[^/]+\.txt", name)}
    errors = []
    for path in sorted(paths):
        errors += [f"{relative(path)}: {error}" for error in check_git_history(path)]
    if errors:
        raise Failure("the budgets' history does not hold:\n  " + "\n  ".join(errors))
    print(f"the history of {', '.join(relative(p) for p in sorted(paths))} holds: first ceilings as first written, "
          "every budget still there, every rise raised")


# The check, the update, the raise and the first ceilings.

def run_guards(build):
    """Builds BUILD and runs the guards the budget is written behind, as the
    CTest tests they are, with their fixtures; a Failure with their output
    where one fails."""
    for argv in (["cmake", "--build", build],
                 ["ctest", "--test-dir", build, "-L", BEFORE_BUDGET_LABEL, "--output-on-failure"]):
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)
        if done.returncode != 0:
            raise Failure(f"{done.stdout.rstrip()}\n{' '.join(argv)} fails, so no budget is written for this code")
    print(f"the guards labelled {BEFORE_BUDGET_LABEL} of {build} pass")


def raise_comparison(build, path, raising):
    """The comparison that a raise rests on, as the raise quotes it: the code
    that last wrote the budget (A) against the working tree's (B)."""
    if no_history():
        raise Failure(f"{no_history()}: a raise takes the code it replaces from git")
    base = last_written(path)
    if base is None:
        raise Failure(f"{relative(path)} was never committed: commit it before a raise, which compares the change "
                      "with the code that last wrote it")
    if blob(base, KERNEL) == working_blob(KERNEL):
        raise Failure(f"{KERNEL} is the one of {base}, which last wrote {relative(path)}: the raise times that "
                      "header against the change, and there is no change of it to time. A count that rose with "
                      f"{KERNEL} unchanged rose with code the comparison does not hold: undo that change")
    return comparison(build, base, raising)


def comparison(build, base, widths):
    """The comparison of src/coprime.hpp at commit BASE (A) with the working
    tree's (B) over the width windows of WIDTHS, its headers named by id."""
    a_blob, b_blob = blob(base, KERNEL), working_blob(KERNEL)
    with tempfile.TemporaryDirectory() as work:
        before = os.path.join(work, "coprime.hpp")
        with open(before, "w", encoding="utf-8") as file:
            file.write(git("show", f"{base}:{KERNEL}"))
        argv = [os.path.join(SOURCE, "bench", "lab"), "compare-headers", "--build", build, "--rounds",
                str(RAISE_ROUNDS), "--widths", ",".join(map(str, widths)), before, os.path.join(SOURCE, KERNEL)]
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=False)
    if done.returncode != 0:
        raise Failure(f"{' '.join(argv)} exited with status {done.returncode}: {done.stderr.strip()}")
    named = {"A": f"A: {KERNEL} of commit {base}, blob {a_blob}", "B": f"B: {KERNEL} of the change, blob {b_blob}"}
    return "".join((named[line[0]] + "\n") if line[:3] in ("A: ", "B: ") else line
                   for line in done.stdout.splitlines(keepends=True))


def retime(build):
    """Times again each raise of the build's budget that stands for the
    kernel header as it is now (its B), against the same A: a ratio quoted
    at or above the margin that is below it now, with no accepted loss,
    fails. A comparison typed by hand then carries no raise."""
    path = budget_path(build)
    if no_history():
        print(f"{no_history()}: the raises of {relative(path)} are not timed again here (a full clone does)")
        return
    current = working_blob(KERNEL)
    standing = {}
    for head, quoted in history_blocks(read_budget(path)["history"])[0]:
        m = RAISED.match(head)
        a, b = HEADER_A.search("\n".join(quoted)), HEADER_B.search("\n".join(quoted))
        if m and a and b and b[1] == current:
            standing.setdefault(a[1], []).append((int(m[1]), float(m[5]), bool(m[6])))
    if not standing:
        print(f"no raise of {relative(path)} stands for {KERNEL} as it is now: nothing to time again")
        return
    wrong = []
    for base, raises in sorted(standing.items()):
        if git("cat-file", "-e", f"{base}:{KERNEL}", check=False) is None:
            wrong.append(f"commit {base}, A of the raises of {sorted(r[0] for r in raises)} bits, is not here")
            continue
        timing = comparison(build, base, sorted({r[0] for r in raises}))
        print(timing, end="")
        rows = read_timing(timing)[4]
        for bits, quoted, loss in raises:
            print(f"{bits} bits: quoted {quoted:.3f}, now {rows[bits]:.3f}")
            if rows[bits] < margin() - RETIME_SLACK and not loss:
                wrong.append(f"{bits} bits: raised on a ratio of {quoted:.3f} with no accepted loss, but the same "
                             f"comparison now shows {rows[bits]:.3f}, below the raise's margin {margin()} by more "
                             f"than its noise ({RETIME_SLACK})")
    if wrong:
        raise Failure(f"{relative(path)}: its raises do not hold when timed again:\n  " + "\n  ".join(wrong))
    print(f"every raise of {relative(path)} that stands for {KERNEL} as it is now holds when timed again")


def made_again_line(path):
    """The made-again line for a new budget at PATH where one existed in the
    history, or None; a Failure where it cannot be told."""
    if no_history():
        print(f"{no_history()}: whether {relative(path)} existed before is not checked here")
        return None
    for commit in git("log", "--format=%H", "--", relative(path)).split():
        if version_at(commit, path) is not None:
            return f"made again, accepted loss: the budget of commit {commit} replaced by the first ceilings below:"
    return None


def budget(build, mode, raise_classes=None, note_file=None, accept_loss=False):
    compiler = counts.setting(build)["compiler"]
    path = budget_path(build)
    classes = counts.driver_classes(build)
    exists = os.path.exists(path)
    if mode == "first" and exists:
        raise Failure(f"{path}: first ceilings are written only for a new budget; it exists")
    if not exists and mode != "first":
        raise Failure(f"no instruction budget for the {'plain' if counts.plain_step(build) else 'assembly'} step "
                      f"built by {compiler}, the compiler of {build}: {path} is not there. Every compiler a supported "
                      "release ships has its own. Time the step (bench/lab time-to-line, alternated with the other "
                      "step or compiler, one core), write how and what it measured, with the processor and the "
                      f"load, in NOTE-FILE, and run\n  tests/speed/budget.py {build} --first-ceilings NOTE-FILE\n"
                      f"then commit {path}.")
    again = made_again_line(path) if mode == "first" else None
    if again and not accept_loss:
        raise Failure(f"{relative(path)} existed in the history ({again.split()[8]}): a budget that was is not made "
                      "again from nothing, since its ceilings would go with it. Restore it (git checkout -- "
                      f"{relative(path)}) and raise what rose, or say the loss is meant with --accept-loss, which "
                      "writes a \"made again, accepted loss\" line naming that commit")
    old = read_budget(path) if exists else {"pins": {}, "counts": {}, "ceilings": {}, "history": [], "listing": []}
    missing = [bits for bits in sorted(classes) if bits not in old["ceilings"]]
    if exists and missing and mode == "check":
        raise Failure(f"{path} holds no ceiling for {', '.join(f'{b} bits' for b in missing)}: a width of an n "
                      "below the program's bound; raise one with --raise-ceiling")
    if exists and mode in ("check", "as-written"):
        check_ceilings_allowed(path, old)
        counts.refuse_impossible(f"{path}: ceilings", counts.impossible_ceilings(old["ceilings"]))
    if raise_classes and raise_classes != "all" and not re.fullmatch(r"\d+(,\d+)*", raise_classes):
        raise Failure(f"CLASSES {raise_classes!r}: give the classes' bits, comma-separated (20 or 18,19,20), or all")
    raising = sorted(classes) if raise_classes == "all" else (
        [int(word) for word in raise_classes.split(",")] if raise_classes else [])
    unknown = [bits for bits in raising if bits not in classes]
    if unknown:
        raise Failure(f"no class of {unknown} bits: the classes are {sorted(classes)}")
    if mode in ("update", "raise", "first"):
        run_guards(build)
    pinned, loop = counts.pins(build)
    passed = counts.read_pass(build)
    lines = counts.count_lines(build, passed)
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
                          f"that timing shows to be worth it is accepted only on the raise's own timing of the "
                          f"change against the code it replaces:\n  taskset -c CORE tests/speed/budget.py {build} "
                          f"--raise-ceiling {','.join(map(str, over_classes))}" +
                          ("\nThe code changed since the budget was counted:\n" + "\n".join(changed) if changed else ""))
        if changed:
            raise Failure(f"{path} was counted for other code than {build} builds:\n" + "\n".join(changed) +
                          f"\nIts counts are within the ceilings. Write the budget for it (this cannot raise a "
                          f"ceiling):\n  tests/speed/budget.py {build} --update")
        if old["listing"] != loop:
            raise Failure(f"{path}: its listing of the partner loop is not the one its digest pins; write it "
                          f"with: tests/speed/budget.py {build} --update")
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
                          f"  tests/speed/budget.py {build} --update")
        print("the shipped partner loop's counts are the budget's, and every width class is within its ceilings")
        return

    # The code the budget pins, counted again within the noise, keeps the
    # counts the budget holds: a recount moves the narrowest classes'
    # mispredictions in their last digit with the build's directory.
    if exists and not changed and old["listing"] == loop:
        lines = {bits: old["counts"][bits] if bits in old["counts"] and recounted_within_noise(old["counts"][bits], line)
                 else line for bits, line in lines.items()}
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
        note = read_text(note_file, "the note file").rstrip("\n").splitlines()
        if not note:
            raise Failure(f"{note_file} is empty: the first ceilings stand on the note of how the step was timed")
        ceilings = {bits: (float(line.split()[6]), float(line.split()[7]), line.split()[6], line.split()[7])
                    for bits, line in lines.items()}
        history = ([again] if again else []) + \
            [f"first ceiling {bits} bits: instructions {c[2]}, mispredictions {c[3]}, timed by hand:"
             for bits, c in sorted(ceilings.items())] + [QUOTE + line for line in note]
    if mode == "raise":
        timing = raise_comparison(build, path, raising)
        rows = read_timing(timing)[4]
        slow = [bits for bits in raising if rows[bits] < margin()]
        if slow and not accept_loss:
            raise Failure(timing + f"\nthe change is slower than the code it replaces beyond the raise's margin "
                          f"{margin()} ({relative(RAISE_MARGIN_FILE)}) at "
                          f"{', '.join(f'{b} bits ({rows[b]:.3f})' for b in slow)}: refused. If the loss is "
                          "meant, say so with --accept-loss, which writes \"accepted loss\" into the raised line")
        for bits in raising:
            before = old["ceilings"].get(bits)
            source = f"instructions {before[2]}, mispredictions {before[3]}" if before else "no ceiling"
            history.append(f"raised {bits} bits: from {source} to instructions {ceilings[bits][2]}, mispredictions "
                           f"{ceilings[bits][3]}, timed by compare-headers: ratio {rows[bits]:.3f}"
                           f"{', accepted loss' if rows[bits] < margin() else ''}:")
        history += [QUOTE + line for line in timing.rstrip("\n").splitlines()]
    if mode == "as-written":
        written = budget_text(build, pinned, loop, lines, ceilings, history)
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False, encoding="utf-8") as file:
            file.write(written)
        committed = read_text(path, "the budget")
        if written != committed:
            diff = subprocess.run(["diff", "-u", path, file.name], stdout=subprocess.PIPE, text=True).stdout
            os.unlink(file.name)
            raise Failure(f"the budget --update would write from {build}'s pass is not {path}:\n{diff[:4000]}")
        os.unlink(file.name)
        print(f"the budget --update writes from {build}'s pass is {path}, byte for byte")
        return
    if exists:
        print("the counts of this build against the ceilings they are held to:")
        print("\n".join(report))
    counts.refuse_impossible("ceilings", counts.impossible_ceilings(ceilings))
    write_file(path, budget_text(build, pinned, loop, lines, ceilings, history))
    print(f"wrote {path}")
    _, still_over = ratchet(lines, ceilings)
    if still_over:
        raise Failure(f"but the counts rose past their ceilings at {','.join(map(str, still_over))} bits: the check "
                      "fails on them until this change is undone, or the raise's timing of the change against the "
                      f"code it replaces shows it is worth it:\n  taskset -c CORE tests/speed/budget.py {build} "
                      f"--raise-ceiling {','.join(map(str, still_over))}")
    print("The budget holds for this code now, whose answers are right for every n counted.")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default="build/release")
    what = parser.add_mutually_exclusive_group()
    what.add_argument("--update", action="store_true")
    what.add_argument("--raise-ceiling", metavar="CLASSES")
    what.add_argument("--first-ceilings", metavar="NOTE-FILE")
    what.add_argument("--as-written", action="store_true")
    what.add_argument("--history", action="store_true")
    what.add_argument("--timed-again", action="store_true")
    parser.add_argument("--accept-loss", action="store_true")
    args, extra = parser.parse_known_args()
    if extra and args.raise_ceiling:
        parser.error(f"{' '.join(extra)}: --raise-ceiling takes no timing; it times the change against the code it "
                     "replaces itself, and quotes that")
    if extra:
        parser.error(f"unrecognized arguments: {' '.join(extra)}")
    if args.accept_loss and not (args.raise_ceiling or args.first_ceilings):
        parser.error("--accept-loss goes with --raise-ceiling or --first-ceilings")
    try:
        if args.history:
            history()
        elif args.timed_again:
            retime(args.build)
        elif args.first_ceilings:
            budget(args.build, "first", note_file=args.first_ceilings, accept_loss=args.accept_loss)
        elif args.raise_ceiling:
            budget(args.build, "raise", args.raise_ceiling, accept_loss=args.accept_loss)
        else:
            budget(args.build, "update" if args.update else "as-written" if args.as_written else "check")
    except (Failure, counts.build_facts.Missing, counts.callgrind.CallgrindError, counts.code.Unreadable) as failure:
        print(failure)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
