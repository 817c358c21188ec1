#!/usr/bin/python3
"""The facts of a build that the guards, the lab and the documented commands
read, each from its one home and by one function here:

    tools/build_facts.py compiler BUILD    the compiler, as BUILD/bench-setting.txt names it (GNU 12.2.0)
    tools/build_facts.py compiler-key BUILD    the same as file names and markers write it (GNU-12.2.0)
    tools/build_facts.py setting BUILD     the build's setting, as the same file names it
    tools/build_facts.py step BUILD        assembly or plain, as BUILD/totient-kernel-facts says
    tools/build_facts.py budget BUILD      the instruction budget the build is held to
    tools/build_facts.py margin            the timing gate's margin (tests/speed-gate-margin.txt)
    tools/build_facts.py partner-loop      the symbol of the program's partner loop

Where each fact lives: the compiler and setting in bench-setting.txt, which
bench/CMakeLists.txt writes from CMake's own variables; the step in the
built kernel, which totient-kernel-facts prints; the budget's name from
those two; the margin in tests/speed-gate-margin.txt, beside the measurements
that chose it; the partner loop's symbol (and the mnemonics a
step counts trailing zeros with) in tools/machine_code.py, the one reader of the built code. A fact missing
exits 1, saying what to build.
"""

import os
import re
import sys

TOOLS = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(TOOLS)
sys.path.insert(0, TOOLS)
import tables  # noqa: E402  (the one reader of "name: value" lines)

BUDGETS = os.path.join(SOURCE, "tests", "instruction-budget")
MARGIN_FILE = os.path.join(SOURCE, "tests", "speed-gate-margin.txt")


class Missing(Exception):
    """A fact the build does not give: the message says what to build."""


def built(build, name):
    path = os.path.join(build, name)
    if not os.path.exists(path):
        raise Missing(f"{path} not found; build it with: cmake --workflow --preset release")
    return path


def setting(build):
    """bench-setting.txt as {key: value}: compiler, setting."""
    with open(built(build, "bench-setting.txt"), encoding="utf-8") as file:
        return tables.named_values(file.read())


def compiler(build):
    return setting(build)["compiler"]


def compiler_key(name):
    """A compiler as file names and the documents' markers write it: GNU-12.2.0."""
    return name.replace(" ", "-")


def plain_step(build):
    """Whether the build's partner loop runs the plain C++ step, as its
    totient-kernel-facts says."""
    import machine_code  # pyelftools and capstone, which only the readers of code need

    return not machine_code.kernel_facts(built(build, "totient-kernel-facts")).assembly_step


def budget_path(build):
    suffix = "-portable" if plain_step(build) else ""
    return os.path.join(BUDGETS, compiler_key(compiler(build)) + suffix + ".txt")


def margin_in(path):
    """The number of the line "margin: NUMBER" of a margin's file (the
    gate's, or the raise's), the rest of which is its measurement."""
    with open(path, encoding="utf-8") as file:
        found = re.search(r"^margin: *([0-9]+(?:\.[0-9]+)?)$", file.read(), re.M)
    if not found:
        raise Missing(f"{path} has no line 'margin: NUMBER'")
    return float(found[1])


def margin():
    return margin_in(MARGIN_FILE)


def main(argv):
    words = argv[1:]
    commands = {"compiler": compiler, "compiler-key": lambda b: compiler_key(compiler(b)), "setting": lambda b: setting(b)["setting"],
                "step": lambda b: "plain" if plain_step(b) else "assembly", "budget": budget_path}
    try:
        if len(words) == 2 and words[0] in commands:
            print(commands[words[0]](words[1]))
        elif words == ["margin"]:
            print(f"{margin():g}")
        elif words == ["partner-loop"]:
            import machine_code

            print(machine_code.PARTNER_LOOP)
        else:
            print(__doc__.split("\n\n")[1], file=sys.stderr)
            return 2
    except (Missing, OSError, KeyError) as error:
        print(f"{argv[0]}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
