"""The one reader of tools/packages.txt: the Debian packages each use of the
project needs, and the package that brings each program, Python module or
CMake package a command looks for, which the commands name when it is
missing.

    /usr/bin/python3 tools/packages.py package NAME   the package that brings NAME
"""

import os
import re
import sys

LIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "packages.txt")


class Unreadable(Exception):
    """A line of the list that is neither a use nor what a package brings."""


def read(path=LIST):
    """({use: [package, ...]} in the list's order, {name: package})."""
    uses, brings = {}, {}
    with open(path, encoding="utf-8") as lines:
        for number, line in enumerate(lines, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            head, colon, words = line.partition(":")
            brought = re.fullmatch(r"brings ([a-z0-9][a-z0-9.+-]*)", head)
            if colon and brought and words.split():
                brings.update((name, brought[1]) for name in words.split())
            elif colon and re.fullmatch(r"[a-z0-9-]+", head) and words.split():
                uses[head] = words.split()
            else:
                raise Unreadable(f"{path}:{number}: neither \"USE: PACKAGE ...\" nor \"brings PACKAGE: NAME ...\": "
                                 f"{line}")
    return uses, brings


def package_of(name):
    """The package that brings NAME, or a question mark where the list names none."""
    return read()[1].get(name, "?")


def main(argv):
    if len(argv) == 3 and argv[1] == "package":
        try:
            brings = read()[1]
        except Unreadable as error:
            print(error, file=sys.stderr)
            return 1
        if argv[2] not in brings:
            print(f"{LIST} names no package that brings {argv[2]}", file=sys.stderr)
            return 1
        print(brings[argv[2]])
        return 0
    print(f"usage: {argv[0]} package NAME", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
