#!/usr/bin/python3
"""What the documents say a build is built with is what CMake builds it with.

    tests/check_doc_flags.py

The statements it reads, in README.md, bench/README.md and doc/**/*.md:
  - a table whose first column is "preset": each row's preset builds the
    program, totient-ratio, as the rest of the row says;
  - a table whose first column is "program": the programs of each row, as the
    release preset builds them, as the rest of the row says;
  - a marker "<!-- flags: PRESET [TARGET] -->" in the text: TARGET
    (totient-ratio when left out) as PRESET builds it, as the text from the
    marker to the end of its paragraph says.
What they can say: a compiler flag in backquotes (`-O3`, `-march=native`;
of the -O flags, the one in force is the last), the build type (Release,
Debug), "warnings as errors" (-Werror), AddressSanitizer and
UndefinedBehaviorSanitizer (-fsanitize=), clang++ (the compiler), an
emulator in backquotes (`qemu-x86_64 -cpu ...`: the words before each test's
program), `dpkg-buildflags` (every flag it gives, with hardening=+all, but
its -O). Each preset named is configured, never built, in a temporary
directory, and the facts are read from CMake: the compile command of the
target's source in compile_commands.json, the build type in the cache, the
tests' commands from ctest. Status 0 when every statement holds; else one
line for each that does not, naming the document, line, preset and what
CMake has, and status 1.
"""

import concurrent.futures
import glob
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
# The preset that builds the benchmarks' programs.
PROGRAMS_PRESET = "release"
MARKER = re.compile(r"<!-- flags: ([A-Za-z0-9_.-]+)(?: ([A-Za-z0-9_.+-]+))? -->")
# Words of the documents that say something of a build: (pattern, kind, value).
PHRASES = [
    (re.compile(r"\bRelease\b"), "build type", "Release"),
    (re.compile(r"\bDebug\b"), "build type", "Debug"),
    (re.compile(r"\bwarnings as errors\b"), "flag", "-Werror"),
    (re.compile(r"\bAddressSanitizer\b"), "sanitizer", "address"),
    (re.compile(r"\bUndefinedBehaviorSanitizer\b"), "sanitizer", "undefined"),
    (re.compile(r"(?<![\w`-])clang\+\+(?![\w`])"), "compiler", "clang++"),
    (re.compile(r"`dpkg-buildflags`"), "dpkg-buildflags", ""),
]


def documents():
    names = ["README.md", "bench/README.md"] + sorted(glob.glob("doc/**/*.md", recursive=True))
    return [name for name in names if os.path.isfile(name)]


def said(text, phrases=True):
    """What a piece of text says of a build: [(kind, value)]."""
    found = []
    for quoted in re.findall(r"`([^`]+)`", text):
        if re.fullmatch(r"-[A-Za-z][^\s]*", quoted):
            found.append(("flag", quoted))
        elif quoted.startswith("qemu-"):
            found.append(("emulator", quoted))
    if phrases:
        found += [(kind, value) for pattern, kind, value in PHRASES if pattern.search(text)]
    return found


def cells(row):
    return [cell.strip() for cell in row.strip().strip("|").split("|")]


def statements(path):
    """Each statement: (line, preset, target, kind, value)."""
    with open(path, encoding="utf-8") as file:
        lines = file.read().split("\n")
    found = []
    header = None
    for number, line in enumerate(lines, 1):
        if line.startswith("|"):
            if header is None:
                header = cells(line)[0].lower()
                continue
            row = cells(line)
            if set(row[0]) <= set("-: "):
                continue
            rest = " | ".join(row[1:])
            if header == "preset":
                for preset in re.findall(r"`([^`]+)`", row[0]):
                    found += [(number, preset, "totient-ratio", kind, value) for kind, value in said(rest)]
            elif header == "program":
                for target in re.findall(r"`([^`]+)`", row[0]):
                    found += [(number, PROGRAMS_PRESET, target, kind, value)
                              for kind, value in said(rest, phrases=False)]
            continue
        header = None
        for marker in MARKER.finditer(line):
            preset, target = marker.group(1), marker.group(2) or "totient-ratio"
            paragraph = [line[marker.end():]]
            for after in lines[number:]:
                if not after.strip():
                    break
                paragraph.append(after)
            found += [(number, preset, target, kind, value) for kind, value in said(" ".join(paragraph))]
    return found


def configure(preset, scratch):
    """A configured tree of the preset: its compile commands, cache and tests."""
    tree = os.path.join(scratch, preset)
    done = subprocess.run(["cmake", "--preset", preset, "-B", tree], capture_output=True, text=True)
    if done.returncode != 0:
        said_lines = (done.stdout + done.stderr).split("\n")
        first = next((at for at, line in enumerate(said_lines) if line.startswith("CMake Error")), 0)
        error = []
        for line in said_lines[first:]:
            if not line.strip() and len(error) > 1:
                break
            error.append(line.strip())
        return {"error": " ".join(" ".join(error).split())}
    with open(os.path.join(tree, "compile_commands.json"), encoding="utf-8") as file:
        commands = json.load(file)
    cache = {}
    with open(os.path.join(tree, "CMakeCache.txt"), encoding="utf-8") as file:
        for line in file:
            match = re.match(r"^([A-Za-z0-9_]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if match:
                cache[match.group(1)] = match.group(2)
    shown = subprocess.run(["ctest", "--test-dir", tree, "--show-only=json-v1"], capture_output=True, text=True)
    tests = json.loads(shown.stdout).get("tests", []) if shown.returncode == 0 else []
    return {"commands": commands, "cache": cache, "tests": tests}


def compile_words(tree, target):
    """The words of the compile command of the target's first source, and that source, or None."""
    for entry in tree["commands"]:
        words = shlex.split(entry["command"])
        if "-o" in words and f"CMakeFiles/{target}.dir/" in words[words.index("-o") + 1]:
            return words, os.path.relpath(entry["file"], TOP)
    return None


def emulator(tree):
    """The words that each test of the tree's own programs runs before the program."""
    for test in tree["tests"]:
        if test.get("name") == "search-examines-every-n-in-order":
            return test["command"][:-1]
    return None


def debian_flags():
    environment = dict(os.environ, DEB_BUILD_MAINT_OPTIONS="hardening=+all")
    words = []
    for flags in ("CPPFLAGS", "CXXFLAGS"):
        given = subprocess.run(["dpkg-buildflags", "--get", flags], capture_output=True, text=True,
                               env=environment, cwd=TOP)
        words += [word for word in given.stdout.split() if not word.startswith("-O")]
    return words


def fault(tree, target, kind, value):
    """Why CMake's build differs from the statement, or None when it holds."""
    if kind == "build type":
        built = tree["cache"].get("CMAKE_BUILD_TYPE", "")
        return None if built == value else f"its build type is {built or 'none'}, not {value}"
    if kind == "emulator":
        words = emulator(tree)
        if not words:
            return f"its tests run under no emulator, not {value}"
        shown = [os.path.basename(words[0])] + words[1:]
        stated = value.split()
        return None if shown[:len(stated)] == stated else f"its tests run under {' '.join(shown)}, not {value}"
    compiled = compile_words(tree, target)
    if compiled is None:
        return f"it compiles no {target}"
    words, source = compiled
    command = f"compiling {source}"
    flags = [word for word in words[1:] if word.startswith("-")]
    if kind == "compiler":
        compiler = os.path.basename(words[0])
        return None if value in compiler else f"{target} is compiled by {words[0]}, not {value}"
    if kind == "sanitizer":
        sanitizers = [part for word in flags if word.startswith("-fsanitize=")
                      for part in word.split("=", 1)[1].split(",")]
        return None if value in sanitizers else f"{target} is compiled without -fsanitize={value} ({command})"
    if kind == "dpkg-buildflags":
        missing = [word for word in debian_flags() if word not in flags]
        return None if not missing else f"{target} is compiled without {' '.join(missing)} of dpkg-buildflags"
    if value.startswith("-O"):
        levels = [word for word in flags if re.fullmatch(r"-O.*", word)]
        last = levels[-1] if levels else "no -O"
        return None if last == value else f"{target} is compiled with {last} last, not {value} ({command})"
    return None if value in flags else f"{target} is compiled without {value} ({command})"


def main():
    if len(sys.argv) > 1:
        sys.stderr.write(f"usage: {sys.argv[0]}   (no arguments)\n")
        return 2
    os.chdir(TOP)
    found = [(document, *statement) for document in documents() for statement in statements(document)]
    if not found:
        print("no statement of a build's flags found in " + ", ".join(documents()))
        return 1
    presets = sorted({statement[2] for statement in found})
    with tempfile.TemporaryDirectory() as scratch:
        workers = len(os.sched_getaffinity(0))
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            trees = dict(zip(presets, pool.map(lambda preset: configure(preset, scratch), presets)))
        faults = []
        for preset, tree in trees.items():
            if "error" in tree:
                where = [f"{document}:{line}" for document, line, named, *_ in found if named == preset]
                faults.append(f"{', '.join(dict.fromkeys(where))}: preset {preset} cannot be configured: {tree['error']}")
        for document, line, preset, target, kind, value in found:
            tree = trees[preset]
            why = None if "error" in tree else fault(tree, target, kind, value)
            if why:
                faults.append(f"{document}:{line}: says preset {preset} builds {target} with {kind} {value}".rstrip()
                              + f", but {why}")
    for line in faults:
        print(line)
    if faults:
        return 1
    print(f"{len(found)} statements of the documents about the builds of {len(presets)} presets hold "
          f"({', '.join(presets)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
