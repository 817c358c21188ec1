#!/usr/bin/python3
"""Every command the documents give is one that CI runs, as tests/doc-commands.txt says.

    tests/doc_commands.py check            the documents' commands against the list
    tests/doc_commands.py list             each documented command, where and how CI runs it
    tests/doc_commands.py run [NAME ...]   run the list's commands (or those whose command
                                           contains a NAME) on the live build/ of this tree

The documents are README.md, bench/README.md, doc/*.md and doc/processors/README.md
(the processors' reports are records of commands already run, not instructions).
Outside a history section (a heading that begins "History", to the next heading of
its level or higher), a document gives a command

  - on each line of a fenced block marked `sh` (a line ending in a backslash goes
    on to the next; blank lines and # comments are none), and
  - in each inline code span whose first word, after any `taskset -c CORES`, is an
    executable of the project (a path under bench/, tests/, tools/ or .ci/ that
    is an executable file, or no file at all: a program removed is still a
    command the document gives, until it changes; or a program
    build/PRESET/totient-NAME), or one of the commands in
    COMMANDS followed by more words (`cmake` alone names a tool).

A span that is a project executable's path alone, or with one lowercase word
after it (`bench/lab report`, a subcommand), names that program: it is given when
an entry's `command:` is that text, or when the list runs it (a lab program) or
names it (any other) in some entry. Any other command must be an
entry's `command:` line, word for word (spaces collapsed, a table's \\| read as |).

The list, tests/doc-commands.txt, has one entry per command the documents give:
one or more `command:` lines, then either `run:` lines, the bash lines CI runs in
their place at the smallest size that still goes through all of the command's
code, and `limit:` their time limit in seconds; or `elsewhere:`, why CI does not
run the command itself and what it runs instead. A lab command, one that names an
executable under bench/ or a build/ program other than totient-ratio and does not
begin with cmake or a tests/ or .ci/ path (CI's own checks), must have `run:`
lines: the lab is run, never excused. `check` fails, naming the document
and line, on a command the list lacks, and on an entry whose commands no document
gives any more.

`run` checks first, then runs the entries as the tests of a CTest directory of its
own, on every core of this process's affinity: each entry's lines in one `bash -e`
from the top of the tree (`tree_copy` there copies the tracked files into
$SCRATCH/tree, for a command that writes the tree's own files), with SCRATCH a new
empty directory (also TMPDIR) for whatever the command writes, and CORE one core of
this process's affinity for taskset, under its time limit; on a failure it prints
the command and the end of its output. An entry that pins a command to "$CORE"
times something, and runs alone (RUN_SERIAL). The work entries share is done once,
by a fixture that the entries needing it require:

  - each build/NAME that the lines name, and that exists when the run begins, is
    brought up to date first (`cmake --build`);
  - a build's callgrind pass (`tests/speed/counts.py count BUILD`) is made once,
    before any entry that reads it: one that runs `tests/speed/counts.py` or
    `tests/speed/budget.py` on BUILD,
    or `tests/check_doc_figures.sh` (build/release);
  - the entry that writes the quick report into "$REPORTS" (`bench/lab report
    --quick`) runs before every entry with an `in_report COMMAND` line, which passes
    when that report ran COMMAND, as typed there, and saved its output: the report's
    own sections are the run of the lab programs it times, never run twice.

It fails too if the commands changed the tree (git status, or the diff of tracked
files): they must write only into SCRATCH, REPORTS and build/.
"""

import hashlib
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LIST = ROOT / "tests" / "doc-commands.txt"
PROJECT_DIRS = ("bench/", "tests/", "tools/", ".ci/")
COMMANDS = {"apt", "apt-get", "bash", "cat", "clang-tidy", "cmake", "ctest", "env", "git", "hyperfine", "man",
            "objdump", "stdbuf"}
PROGRAM = re.compile(r"build/[a-z0-9-]+/totient-[a-z0-9-]+$")
TAIL_LINES = 30
# Before each entry's lines: tree_copy copies the tracked files into $SCRATCH/tree, their
# build/ this tree's, for a command that writes files of the tree (the figures, the budget).
PREAMBLE = """set -euo pipefail
tree_copy() {
  mkdir "$SCRATCH/tree"
  git ls-files -z | xargs -0 cp -a --parents -t "$SCRATCH/tree"
  ln -s "$PWD/build" "$SCRATCH/tree/build"
}
in_report() {
  /usr/bin/python3 tests/doc_commands.py in-report "$REPORTS" "$1"
}
"""
# The lines that read a build's callgrind pass, and the build they name.
READS_PASS = re.compile(r"tests/speed/(?:counts\.py +(?:count|figures|every-pair)|budget\.py) +(build/[a-z0-9-]+)")
WRITES_REPORT = re.compile(r"bench/lab report --quick \"\$REPORTS\"")
BUILD_NAMED = re.compile(r"(?<![/\w])build/([a-z0-9-]+)")


def documents():
    """The documents whose commands are checked, as paths relative to the tree."""
    names = ["README.md", "bench/README.md", "doc/processors/README.md"]
    names += sorted(str(p.relative_to(ROOT)) for p in (ROOT / "doc").glob("*.md"))
    return names


def project_executables():
    """The executable files under the project's directories of programs, by path."""
    found = set()
    for directory in PROJECT_DIRS:
        for path in (ROOT / directory).rglob("*"):
            if path.is_file() and os.access(path, os.X_OK):
                found.add(str(path.relative_to(ROOT)))
    return found


def normal(text):
    """A command as compared: its spaces collapsed, a Markdown table's \\| as |."""
    return " ".join(text.replace("\\|", "|").split())


def program_word(word, executables):
    """Whether a word is the path of one of the project's programs."""
    word = word.removeprefix("./")
    if word.startswith(PROJECT_DIRS):
        return word in executables or not (ROOT / word).exists()
    return bool(PROGRAM.match(word))


def first_word(words):
    """The command's first word, after a taskset -c CORES in front of it."""
    if len(words) >= 3 and words[0] == "taskset" and words[1] == "-c":
        words = words[3:]
    return words[0] if words else ""


def split_words(command):
    try:
        return shlex.split(command)
    except ValueError:
        return command.split()


def sections(text):
    """Yields (line number, text) of the lines of a Markdown text outside its history sections."""
    history_level = 0
    fence = False
    for number, line in enumerate(text.splitlines(), 1):
        if re.match(r"\s*(```|~~~)", line):
            fence = not fence
        elif not fence and (heading := re.match(r"(#+)\s+(.*)", line)):
            level = len(heading.group(1))
            if history_level and level <= history_level:
                history_level = 0
            if not history_level and heading.group(2).lower().startswith("history"):
                history_level = level
        if not history_level:
            yield number, line


def commands_of(path, executables):
    """Yields (line, command, is_bare) for each command that the document gives."""
    return commands_in((ROOT / path).read_text(), executables)


def commands_in(text, executables):
    """Yields (line, command, is_bare) for each command that a Markdown text gives."""
    lines = list(sections(text))
    index = 0
    while index < len(lines):
        number, line = lines[index]
        fence = re.match(r"\s*(```|~~~)\s*(\S*)", line)
        if fence:
            marker, info = fence.groups()
            index += 1
            pending, start = "", 0
            while index < len(lines) and not lines[index][1].lstrip().startswith(marker):
                number, text = lines[index]
                index += 1
                if info != "sh":
                    continue
                if not pending:
                    start = number
                pending += text.rstrip().removesuffix("\\") + " "
                if text.rstrip().endswith("\\"):
                    continue
                command, pending = normal(pending), ""
                if command and not command.startswith("#"):
                    yield start, command, False
            index += 1
            continue
        # A paragraph, so that a code span may run on to the next line.
        start = number
        paragraph = []
        while index < len(lines) and lines[index][1].strip() and not re.match(r"\s*(```|~~~)", lines[index][1]):
            paragraph.append(lines[index][1])
            index += 1
        if not paragraph:
            index += 1
            continue
        text = "\n".join(paragraph)
        for span in re.finditer(r"(`+)(.+?)\1", text, re.S):
            command = normal(span.group(2))
            words = split_words(command)
            head = first_word(words)
            if program_word(head, executables):
                bare = len(words) == 1 or (len(words) == 2 and re.fullmatch(r"[a-z][a-z-]*", words[1]))
                yield start + text.count("\n", 0, span.start()), command, bool(bare)
            elif head in COMMANDS and len(words) > 1:
                yield start + text.count("\n", 0, span.start()), command, False


def read_list():
    """The entries of tests/doc-commands.txt: dicts of command, run, limit, elsewhere and line."""
    entries = []
    entry = None
    for number, line in enumerate(LIST.read_text().splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        key, colon, value = line.partition(":")
        if not colon or key not in ("command", "run", "limit", "elsewhere"):
            sys.exit(f"{LIST.relative_to(ROOT)}:{number}: not a line 'command:', 'run:', 'limit:' or 'elsewhere:'")
        value = value.strip()
        if key == "command" and (entry is None or entry["run"] or entry["elsewhere"]):
            entry = {"command": [], "run": [], "limit": None, "elsewhere": "", "line": number}
            entries.append(entry)
        if entry is None:
            sys.exit(f"{LIST.relative_to(ROOT)}:{number}: '{key}:' before the entry's first 'command:'")
        if key == "command":
            entry["command"].append(normal(value))
        elif key == "run":
            entry["run"].append(value)
        elif key == "limit":
            entry["limit"] = int(value)
        else:
            entry["elsewhere"] = (entry["elsewhere"] + " " + value).strip()
    return entries


def is_lab(command, executables):
    """A lab command names an executable of bench/ or a build/ program but the program itself,
    and is not one of the project's checks (its first word a tests/ or .ci/ path) or cmake."""
    words = split_words(command.replace("'", " "))
    head = first_word(words).removeprefix("./")
    if head.startswith(("tests/", ".ci/")) or head == "cmake":
        return False
    return any(lab_program(word.removeprefix("./"), executables) for word in words)


def lab_program(word, executables):
    return (word.startswith("bench/") and program_word(word, executables)) or (
        bool(PROGRAM.match(word)) and not word.endswith("/totient-ratio"))


def mentions(text, program):
    """Whether text holds the words of program (a path, perhaps with a subcommand) as words."""
    return re.search(r"(^|[\s(])" + re.escape(program.removeprefix("./")) + r"($|[\s,;.)])", text) is not None


def problems_of_list(entries, executables):
    where = LIST.relative_to(ROOT)
    for entry in entries:
        name = f"{where}:{entry['line']}"
        if entry["run"] and entry["elsewhere"]:
            yield f"{name}: both 'run:' and 'elsewhere:'; an entry is run or says why not"
        elif not entry["run"] and not entry["elsewhere"]:
            yield f"{name}: neither 'run:' nor 'elsewhere:'"
        elif entry["run"] and not entry["limit"]:
            yield f"{name}: 'run:' without 'limit:' seconds"
        elif entry["elsewhere"]:
            for command in entry["command"]:
                if is_lab(command, executables):
                    yield f"{name}: {command}: a lab command, which CI must run ('run:'), not excuse"


def check():
    executables = project_executables()
    entries = read_list()
    problems = list(problems_of_list(entries, executables))
    listed = {command: entry for entry in entries for command in entry["command"]}
    # What the entries run, and what they name, each as its words, quotes dropped.
    run_text = " ".join(" ".join(split_words(line.replace("'", " "))) for e in entries for line in e["run"])
    named_text = run_text + " " + " ".join(c for e in entries for c in e["command"]) + " " + " ".join(
        e["elsewhere"] for e in entries)
    given = set()
    count = 0
    for document in documents():
        for line, command, bare in commands_of(document, executables):
            count += 1
            program = command.removeprefix("./")
            if bare and command in listed:
                given.add(command)
            elif bare and is_lab(program, executables) and not mentions(run_text, program):
                problems.append(f"{document}:{line}: {command}: the list runs this program nowhere")
            elif bare and not mentions(named_text, program):
                problems.append(f"{document}:{line}: {command}: the list names this program nowhere")
            elif bare:
                pass
            elif command in listed:
                given.add(command)
            else:
                problems.append(f"{document}:{line}: {command}: not in {LIST.relative_to(ROOT)}, which must say "
                                "how CI runs it")
    for command, entry in listed.items():
        if command not in given:
            problems.append(f"{LIST.relative_to(ROOT)}:{entry['line']}: {command}: no document gives this any more")
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} problems: each command the documents give needs its entry in "
              f"{LIST.relative_to(ROOT)} (see tests/doc_commands.py)")
        return 1
    print(f"every one of the {count} commands in {len(documents())} documents is in "
          f"{LIST.relative_to(ROOT)}, and every entry is in a document")
    return 0


def list_entries():
    for entry in read_list():
        for command in entry["command"]:
            print(f"command: {command}")
        if entry["run"]:
            for line in entry["run"]:
                print(f"  run ({entry['limit']} s limit): {line}")
        else:
            print(f"  not run: {entry['elsewhere']}")
    return 0


def tree_state():
    """What the commands must leave as it was: git status and the diff of tracked files."""
    status = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=all"],
                            check=True, capture_output=True, text=True).stdout
    diff = subprocess.run(["git", "-C", str(ROOT), "diff", "HEAD", "--binary"], check=True,
                          capture_output=True).stdout
    return status, hashlib.sha256(diff).hexdigest()


def run_entry(entry, core, scratch_root):
    """Runs one entry's lines; returns (why it failed or "", seconds, the end of its output)."""
    scratch = tempfile.mkdtemp(prefix="command-", dir=scratch_root)
    environment = dict(os.environ, SCRATCH=scratch, TMPDIR=scratch, CORE=str(core),
                       REPORTS=os.path.join(scratch_root, "reports"))
    script = PREAMBLE + "\n".join(entry["run"]) + "\n"
    log_path = Path(scratch_root) / (Path(scratch).name + ".log")
    started = time.monotonic()
    with open(log_path, "wb") as log:
        process = subprocess.Popen(["bash", "-c", script], cwd=ROOT, env=environment, stdout=log,
                                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            status = process.wait(timeout=entry["limit"])
            reason = "" if status == 0 else f"exit status {status}"
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, 9)
            process.wait()
            reason = f"over its limit of {entry['limit']} s"
    seconds = time.monotonic() - started
    tail = "\n".join(log_path.read_text(errors="replace").splitlines()[-TAIL_LINES:])
    return reason, seconds, tail


def fixtures_of(entry):
    """What an entry sets up and what it requires, as fixture names."""
    text = "\n".join(entry["run"])
    required = {f"build {name}" for name in BUILD_NAMED.findall(text)}
    required |= {f"pass {build}" for build in READS_PASS.findall(text)}
    if "tests/check_doc_figures.sh" in text:
        required.add("pass build/release")
    if re.search(r"(^|\n|; |&& )in_report ", text):
        required.add("report")
    setup = {"report"} if WRITES_REPORT.search(text) else set()
    return setup, required - setup


def cmake_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$").replace(";", "\\;") + '"'


def cmake_list(names):
    return '"' + ";".join(cmake_string(name)[1:-1] for name in sorted(names)) + '"'


def ctest_file(entries, scratch_root):
    """The CTest file that runs ENTRIES (list positions) with their fixtures."""
    python = "/usr/bin/python3"
    me = str(Path(__file__).resolve())
    lines, needed = [], set()
    for index, entry in entries:
        setup, required = fixtures_of(entry)
        needed |= required
        shown = entry["command"][0]
        name = f"{entry['line']}: {shown if len(shown) <= 60 else shown[:57] + '...'}"
        lines.append(f"add_test({cmake_string(name)} {python} {me} entry {entry['line']} {cmake_string(scratch_root)})")
        properties = [f"TIMEOUT {entry['limit'] + 30}", f"FIXTURES_SETUP {cmake_list(setup)}",
                      f"FIXTURES_REQUIRED {cmake_list(required)}"]
        if re.search(r'taskset -c "\$CORE"', "\n".join(entry["run"])):
            properties.append("RUN_SERIAL ON")
        lines.append(f"set_tests_properties({cmake_string(name)} PROPERTIES {' '.join(properties)})")
    configured = {name for name in (f.split(" ", 1)[1] for f in needed if f.startswith("build "))
                  if any(re.search(rf"--preset {name}\b(?!-)", line) for _, e in entries for line in e["run"])}
    for fixture in sorted(needed - {"report"}):
        kind, what = fixture.split(" ", 1)
        if kind == "build" and what not in configured and (ROOT / "build" / what / "CMakeCache.txt").exists():
            command, required = ["cmake", "--build", str(ROOT / "build" / what)], ""
        elif kind == "pass":
            command = [python, str(ROOT / "tests/speed/counts.py"), "count", str(ROOT / what)]
            required = f"build {what.removeprefix('build/')}"
        else:
            continue
        name = f"the fixture: {' '.join(command[-2:] if kind == 'pass' else command)}"
        lines.append(f"add_test({cmake_string(name)} {' '.join(cmake_string(word) for word in command)})")
        lines.append(f"set_tests_properties({cmake_string(name)} PROPERTIES FIXTURES_SETUP {cmake_string(fixture)} "
                     f"FIXTURES_REQUIRED {cmake_list([required] if required else [])} TIMEOUT 900 WORKING_DIRECTORY {cmake_string(str(ROOT))})")
    return "\n".join(lines) + "\n"


def run(names):
    entries = [entry for entry in read_list() if entry["run"]]
    if names:
        entries = [e for e in entries if any(name in c for name in names for c in e["command"])]
        if not entries:
            print(f"no entry of {LIST.relative_to(ROOT)} to run has a command containing {' or '.join(names)}")
            return 2
    if check() != 0:
        return 1
    # An entry whose report another reads runs with it.
    if any("report" in fixtures_of(e)[1] for e in entries):
        entries += [e for e in read_list() if e["run"] and "report" in fixtures_of(e)[0] and e not in entries]
    before = tree_state()
    failures = 0
    total = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="doc-commands-") as scratch_root:
        Path(scratch_root, "CTestTestfile.cmake").write_text(ctest_file(list(enumerate(entries)), scratch_root))
        cores = len(os.sched_getaffinity(0))
        done = subprocess.run(["ctest", "--test-dir", scratch_root, "-j", str(cores), "--output-on-failure",
                               "--no-tests=error"], check=False)
        failures += done.returncode != 0
    after = tree_state()
    if after != before:
        failures += 1
        print("FAILED: the commands changed the tree, where they must write only into SCRATCH, REPORTS and build/:")
        print(after[0] or "(tracked files' contents changed)")
    verdict = "failed" if failures else "all passed"
    print(f"{len(entries)} entries run in {time.monotonic() - total:.1f} s on {cores} cores: {verdict}")
    return 1 if failures else 0


def entry(line, scratch_root):
    """Runs the entry of the list that begins on LINE, as a test of run's CTest directory."""
    found = [e for e in read_list() if e["line"] == line and e["run"]]
    if not found:
        print(f"{LIST.relative_to(ROOT)}:{line}: no entry to run begins here")
        return 2
    reason, seconds, tail = run_entry(found[0], sorted(os.sched_getaffinity(0))[0], scratch_root)
    shown = found[0]["command"][0]
    if not reason:
        print(f"ok     {seconds:7.1f} s  {shown}")
        return 0
    print(f"FAILED {seconds:7.1f} s  {shown}: {reason}; it ran")
    for text in found[0]["run"]:
        print(f"    {text}")
    print(f"  the end of its output:\n{tail}\n")
    return 1


def in_report(reports, command):
    """Whether the quick report written into REPORTS ran COMMAND, as typed in one of its
    sections (a backslash-newline read as a space), and saved a run of its output."""
    written = [path for path in sorted(Path(reports).glob("*.md"))
               if re.search(r"^\| size \| quick", path.read_text(), re.M)]
    if not written:
        print(f"{reports} holds no quick report (bench/lab report --quick)")
        return 1
    for path in written:
        blocks = re.findall(r"```sh\n(.*?)\n```\n\n```\n(.*?)```", path.read_text(), re.S)
        for typed, output in blocks:
            if normal(typed.replace("\\\n", " ")) == normal(command) and output.strip():
                print(f"{path.name} ran {command} and saved its output:\n{output.rstrip()}")
                return 0
    print(f"the quick report {', '.join(p.name for p in written)} ran no {command!r} with output saved")
    return 1


def main(argv):
    if len(argv) >= 1 and argv[0] == "check" and len(argv) == 1:
        return check()
    if len(argv) == 1 and argv[0] == "list":
        return list_entries()
    if len(argv) >= 1 and argv[0] == "run":
        return run(argv[1:])
    if len(argv) == 3 and argv[0] == "entry" and argv[1].isdigit():
        return entry(int(argv[1]), argv[2])
    if len(argv) == 3 and argv[0] == "in-report":
        return in_report(argv[1], argv[2])
    print("usage: tests/doc_commands.py check | list | run [NAME ...]", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
