#!/usr/bin/python3
"""How a header is copied for the two-header comparison (bench/compare_headers.cpp),
the one rule for the release build's totient-compare-headers and for
`bench/lab compare-headers`:

    /usr/bin/python3 tools/header_copy.py A B DIRECTORY

writes DIRECTORY/a.hpp and DIRECTORY/b.hpp, copies of A and B without
#pragma once (the lab's own headers include src/coprime.hpp already, and a
header given twice must be compiled twice), and DIRECTORY/undefine-a.hpp, an
#undef of each macro that A defines, included between the two.
"""

import os
import re
import sys

PRAGMA_ONCE = re.compile(r"(?m)^[ \t]*#[ \t]*pragma[ \t]+once.*\n?")
DEFINE = re.compile(r"(?m)^[ \t]*#[ \t]*define[ \t]+([A-Za-z_][A-Za-z0-9_]*)")


def copies(a_text, b_text):
    """{file name: text} of the three files, from the texts of A and B."""
    a_copy = PRAGMA_ONCE.sub("", a_text)
    return {"a.hpp": a_copy, "b.hpp": PRAGMA_ONCE.sub("", b_text),
            "undefine-a.hpp": "".join(f"#undef {macro}\n" for macro in DEFINE.findall(a_copy))}


def write_copies(a, b, directory):
    with open(a, encoding="utf-8") as file:
        a_text = file.read()
    with open(b, encoding="utf-8") as file:
        b_text = file.read()
    os.makedirs(directory, exist_ok=True)
    for name, text in copies(a_text, b_text).items():
        path = os.path.join(directory, name)
        with open(path + ".new", "w", encoding="utf-8") as file:
            file.write(text)
        os.replace(path + ".new", path)


def main(argv):
    if len(argv) != 4:
        print(f"usage: {argv[0]} A B DIRECTORY", file=sys.stderr)
        return 2
    try:
        write_copies(*argv[1:])
    except OSError as error:
        print(f"{argv[0]}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
