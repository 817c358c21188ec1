#!/usr/bin/python3
"""The guards' own faults, each applied to a copy of the tree and required to
fail the tests named for it: a guard whose fault no test sees would pass
everything built on it.

  tests/mutants/run.py [LIST.txt ...]     (default: every tests/mutants/*.txt)

A list holds mutants, one a paragraph (blank lines between them, # lines
are comments):

  mutant: NAME                 unique across the lists
  file: PATH                   from the top of the tree
  find: TEXT                   occurs exactly once in the file (one line or part of one)
  replace: TEXT                what it becomes (may be empty)
  unittest: DIR MODULE[.CLASS[.TEST]]    run as python3 -m unittest in DIR, or
  command: SHELL-COMMAND                 run by sh at the top of the tree

Each unittest: or command: line is a test that must fail with the mutant in
place (a test stopped at its time limit has failed); a mutant has at least
one. A mutant that leaves a Python file no Python is broken, not killed:
any test that imports the file would fail on it, whatever the test checks.
Before any mutant, every test named must pass on the unchanged copy, or it
would kill every mutant for nothing. The
copy holds the files git tracks, and those it does not ignore, as they are
in the working tree (where there is no git checkout, as in CI's other
release's root: every file but build/ and .git); each mutant gets its own,
and the mutants run in parallel, one on each core this process may use
(taskset chooses them).

Status 0 when every mutant is killed; 1 naming each mutant that survives,
each whose text does not occur exactly once, and each test that fails
unchanged; 2 for a list that cannot be read.
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KEYS = ("mutant", "file", "find", "replace")
TESTS = ("unittest", "command")
# Each test takes a few seconds; a mutant that makes one hang is killed by
# this limit, which says so.
TIMEOUT_SECONDS = 120


class ListError(Exception):
    pass


def read_list(path):
    """The mutants of one list, each a dict of KEYS and "tests": [(kind, text)]."""
    mutants, current = [], None
    with open(path, encoding="utf-8") as file:
        lines = file.read().splitlines()
    for number, line in enumerate(lines + [""], 1):
        where = f"{os.path.relpath(path, TOP)}:{number}"
        if not line.strip():
            if current is not None:
                missing = [key for key in KEYS if key not in current]
                if missing or not current["tests"]:
                    raise ListError(f"{current['at']}: mutant {current.get('mutant', '?')} has no "
                                    + ", ".join(missing + ([] if current["tests"] else ["unittest: or command:"])))
                mutants.append(current)
                current = None
            continue
        if line.startswith("#"):
            continue
        key, colon, value = line.partition(":")
        if not colon or key not in KEYS + TESTS:
            raise ListError(f"{where}: not a line KEY: VALUE, KEY one of {', '.join(KEYS + TESTS)}: {line}")
        value = value[1:] if value.startswith(" ") else value
        if current is None:
            if key != "mutant":
                raise ListError(f"{where}: a mutant begins with its mutant: line")
            current = {"at": where, "tests": []}
        if key in TESTS:
            if key == "unittest" and len(value.split()) != 2:
                raise ListError(f"{where}: unittest: DIR MODULE[.CLASS[.TEST]], not {value!r}")
            current["tests"].append((key, value))
        elif key in current:
            raise ListError(f"{where}: a second {key}: line in mutant {current['mutant']}")
        else:
            current[key] = value
    return mutants


def tree_files():
    """The files of the tree that a copy holds, relative to TOP."""
    if os.path.isdir(os.path.join(TOP, ".git")) or os.path.isfile(os.path.join(TOP, ".git")):
        try:
            done = subprocess.run(["git", "-C", TOP, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                                  capture_output=True, check=False)
        except OSError:
            done = None
        if done is not None and done.returncode == 0:
            return [name for name in done.stdout.decode().split("\0") if name and os.path.isfile(os.path.join(TOP, name))]
    found = []
    for directory, subdirectories, names in os.walk(TOP):
        if directory == TOP:
            subdirectories[:] = [d for d in subdirectories if d not in ("build", ".git")]
        found += [os.path.relpath(os.path.join(directory, name), TOP) for name in names]
    return found


def copy_tree(files, into):
    for name in files:
        os.makedirs(os.path.join(into, os.path.dirname(name)), exist_ok=True)
        shutil.copy2(os.path.join(TOP, name), os.path.join(into, name))


def run_test(test, root):
    """(passed, seconds, what it printed last) of one test in the copy at root."""
    kind, text = test
    if kind == "unittest":
        directory, name = text.split()
        argv, cwd = [sys.executable, "-m", "unittest", "-q", name], os.path.join(root, directory)
    else:
        argv, cwd = ["sh", "-c", text], root
    started = time.monotonic()
    try:
        done = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=TIMEOUT_SECONDS, check=False,
                              env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
    except subprocess.TimeoutExpired:
        return False, time.monotonic() - started, f"stopped after {TIMEOUT_SECONDS} s"
    return done.returncode == 0, time.monotonic() - started, done.stdout.strip().splitlines()[-3:]


def shown(test):
    kind, text = test
    return f"{kind}: {text}"


def apply(mutant, root):
    """None, or why the mutant's text cannot be applied."""
    path = os.path.join(root, mutant["file"])
    if not os.path.isfile(path):
        return f"{mutant['file']} is not in the tree"
    with open(path, encoding="utf-8") as file:
        text = file.read()
    found = text.count(mutant["find"])
    if found != 1:
        return f"its text occurs {found} times in {mutant['file']}, not once: {mutant['find']!r}"
    changed = text.replace(mutant["find"], mutant["replace"])
    if path.endswith(".py"):
        # A mutant that is no Python would be killed by any test that
        # imports the file, whatever the test checks.
        try:
            compile(changed, path, "exec")
        except SyntaxError as error:
            return f"{mutant['file']} is no longer Python with it: {error.msg}, line {error.lineno}"
    with open(path, "w", encoding="utf-8") as file:
        file.write(changed)
    return None


def try_mutant(mutant, files):
    """(verdict, line): verdict "killed", "survived" or "broken"."""
    with tempfile.TemporaryDirectory(prefix="mutant-") as root:
        copy_tree(files, root)
        why = apply(mutant, root)
        if why:
            return "broken", f"broken: {mutant['mutant']} ({mutant['at']}): {why}"
        passed = []
        seconds = 0.0
        for test in mutant["tests"]:
            ok, took, _ = run_test(test, root)
            seconds += took
            if ok:
                passed.append(shown(test))
        if passed:
            return "survived", (f"survived: {mutant['mutant']} ({mutant['at']}, {mutant['file']}): passes "
                                + "; ".join(passed))
        return "killed", f"killed: {mutant['mutant']} by {len(mutant['tests'])} test(s) ({seconds:.1f} s)"


def skipped_whole(last):
    """Whether a unittest's closing lines say that it skipped every test it
    ran (a suite that needs what this machine lacks: git, say)."""
    ran = next((re.match(r"Ran (\d+) tests? ", line) for line in last if line.startswith("Ran ")), None)
    skipped = next((re.search(r"skipped=(\d+)", line) for line in last if line.startswith("OK")), None)
    return bool(ran and skipped) and ran[1] == skipped[1]


def try_unchanged(test, files):
    """(verdict, line) of a test on the unchanged tree: "passed", "failed",
    or "skipped" where it skipped every case, and so can fail on no mutant."""
    with tempfile.TemporaryDirectory(prefix="unchanged-") as root:
        copy_tree(files, root)
        ok, took, last = run_test(test, root)
    if ok and test[0] == "unittest" and skipped_whole(last):
        return "skipped", f"{shown(test)} skips every case here"
    if ok:
        return "passed", ""
    return "failed", f"{shown(test)} fails on the unchanged tree, so it shows nothing of a mutant:\n    " + "\n    ".join(last)


def main(argv):
    lists = argv[1:] or sorted(glob.glob(os.path.join(TOP, "tests", "mutants", "*.txt")))
    if not lists:
        print("no lists of mutants (tests/mutants/*.txt)")
        return 2
    try:
        mutants = [m for path in lists for m in read_list(path)]
    except (ListError, OSError) as error:
        print(error)
        return 2
    names = [m["mutant"] for m in mutants]
    doubled = sorted({name for name in names if names.count(name) > 1})
    if doubled:
        print(f"mutants named twice: {', '.join(doubled)}")
        return 2
    started = time.monotonic()
    workers = len(os.sched_getaffinity(0))
    files = tree_files()
    tests = sorted({test for m in mutants for test in m["tests"]})
    failures, skipped = [], {}
    with ThreadPoolExecutor(max_workers=workers) as pool:
        for test, (verdict, line) in zip(tests, pool.map(lambda test: try_unchanged(test, files), tests)):
            if verdict == "failed":
                failures.append(line)
            elif verdict == "skipped":
                skipped[test] = line
        if failures:
            print("\n".join(failures))
            return 1
        # A skipped test fails on no mutant: each mutant is held to the tests
        # that run here, and one with none is not tried here, and named so.
        untried = []
        for mutant in mutants:
            mutant["tests"] = [test for test in mutant["tests"] if test not in skipped]
            if not mutant["tests"]:
                untried.append(mutant["mutant"])
        mutants = [m for m in mutants if m["tests"]]
        for line in skipped.values():
            print(line)
        if untried:
            print(f"not tried here, every test named for them skipping every case: {', '.join(untried)}")
        for verdict, line in pool.map(lambda mutant: try_mutant(mutant, files), mutants):
            print(line)
            if verdict != "killed":
                failures.append(line)
    took = time.monotonic() - started
    if failures:
        print(f"{len(failures)} of {len(mutants)} mutants not killed ({took:.0f} s on {workers} cores):")
        print("\n".join("  " + line for line in failures))
        return 1
    print(f"every one of the {len(mutants)} mutants of {len(lists)} lists is killed by its tests, "
          f"which pass on the unchanged tree ({len(tests)} tests; {took:.0f} s on {workers} cores)"
          + (f"; {len(untried)} not tried here" if untried else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
