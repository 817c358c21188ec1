#!/usr/bin/python3
"""Every install line of the documents brings what the commands beside it need.

    tests/check_install_lines.py

An install line is an `apt-get install` or `apt install` of packages in a
code block of README.md, bench/README.md or doc/**/*.md (an install of a
.deb file by its path is none). The line before its block is a marker
"<!-- packages: USE ... -->" naming the uses of tools/packages.txt whose
commands the block and the text around it give; the line must hold exactly
the packages of those uses, no fewer (a command would fail, or a test be
skipped, on a fresh machine) and no more (the list would no longer say why
each is there). The packages table of doc/development.md names every package
of the list and no other. Every package of the list is one that apt knows on
the release this runs on: CI runs this check on both supported releases.
Status 0 when all holds; else one line for each fault, naming the document,
line and package, and status 1.
"""

import glob
import os
import re
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tools"))
import packages as package_list  # noqa: E402  (tools/packages.py, the list's reader)

LIST = "tools/packages.txt"
MARKER = re.compile(r"^<!-- packages:((?: [a-z0-9-]+)+) -->$")
INSTALL = re.compile(r"^\s*(?:sudo\s+)?apt(?:-get)?\s+install\s+(.*)$")


def read_uses(path):
    """The list: {use: [package, ...]}, in its order (tools/packages.py reads it)."""
    try:
        return package_list.read(path)[0]
    except package_list.Unreadable as error:
        sys.exit(str(error))


def documents():
    names = ["README.md", "bench/README.md"] + sorted(glob.glob("doc/**/*.md", recursive=True))
    return [name for name in names if os.path.isfile(name)]


def install_lines(path):
    """Each install line of a code block: (line number, packages, the marker's uses or None)."""
    with open(path, encoding="utf-8") as file:
        lines = file.read().split("\n")
    found = []
    in_block = False
    marker = None
    for number, line in enumerate(lines, 1):
        if line.lstrip().startswith("```"):
            if not in_block:
                before = lines[number - 2].strip() if number >= 2 else ""
                match = MARKER.match(before)
                marker = match.group(1).split() if match else None
            in_block = not in_block
            continue
        install = INSTALL.match(line) if in_block else None
        if install:
            words = [word for word in install.group(1).split() if not word.startswith("-")]
            if words and not any("/" in word or word.endswith(".deb") for word in words):
                found.append((number, words, marker))
    return found


def table_packages(path):
    """The packages named in the first column of the table under "## Packages"."""
    with open(path, encoding="utf-8") as file:
        text = file.read()
    section = re.search(r"^## Packages\n(.*?)(?=^## )", text, re.M | re.S)
    if not section:
        return None
    named = set()
    for row in re.findall(r"^\|(.*?)\|", section.group(1), re.M):
        named.update(re.findall(r"`([a-z0-9][a-z0-9.+-]*)`", row))
    return named


def unknown_to_apt(packages):
    """The packages that no archive of this release's apt sources offers."""
    shown = subprocess.run(["apt-cache", "policy", *packages], capture_output=True, text=True).stdout
    offered = set()
    package = None
    for line in shown.split("\n"):
        if line and not line[0].isspace() and line.endswith(":"):
            package = line[:-1]
        elif package and re.match(r"^\s+\d+ ", line) and "/var/lib/dpkg/status" not in line:
            offered.add(package)
    return [package for package in packages if package not in offered]


def release():
    fields = {}
    with open("/etc/os-release", encoding="utf-8") as file:
        for line in file:
            name, _, value = line.strip().partition("=")
            fields[name] = value.strip('"')
    return f"{fields.get('NAME', 'this system').split()[0]} {fields.get('VERSION_ID', '')} " \
           f"({fields.get('VERSION_CODENAME', '')})"


def main():
    if len(sys.argv) > 1:
        sys.stderr.write(f"usage: {sys.argv[0]}   (no arguments)\n")
        return 2
    os.chdir(TOP)
    uses = read_uses(LIST)
    listed = [package for packages in uses.values() for package in packages]
    faults = []
    lines_seen = 0
    for document in documents():
        for number, packages, marker in install_lines(document):
            lines_seen += 1
            where = f"{document}:{number}"
            if marker is None:
                faults.append(f"{where}: an install line with no \"<!-- packages: USE ... -->\" on the line before "
                              f"its block, naming the uses of {LIST} whose commands it serves")
                continue
            strange = [use for use in marker if use not in uses]
            if strange:
                faults.append(f"{where}: the marker names {', '.join(strange)}, no use of {LIST}")
                continue
            needed = {package: use for use in marker for package in uses[use]}
            for package, use in needed.items():
                if package not in packages:
                    faults.append(f"{where}: the install line lacks {package}, which {use} needs ({LIST})")
            for package in packages:
                if package not in needed:
                    faults.append(f"{where}: the install line has {package}, which none of its uses "
                                  f"({' '.join(marker)}) needs in {LIST}")
    if lines_seen == 0:
        faults.append("no install line found in " + ", ".join(documents()))
    table = table_packages("doc/development.md")
    if table is None:
        faults.append("doc/development.md has no \"## Packages\" table")
    else:
        for package in dict.fromkeys(listed):
            if package not in table:
                faults.append(f"doc/development.md: the packages table does not name {package}, which {LIST} lists")
        for package in sorted(table - set(listed)):
            faults.append(f"doc/development.md: the packages table names {package}, which {LIST} does not list")
    unknown = unknown_to_apt(list(dict.fromkeys(listed)))
    if len(unknown) == len(set(listed)):
        faults.append(f"apt offers none of the packages of {LIST} on {release()}: it has no package lists "
                      "(apt-get update makes them)")
    else:
        for package in unknown:
            faults.append(f"{LIST}: apt knows no package {package} on {release()} (apt-cache policy {package})")
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"{lines_seen} install lines bring what their commands need, and the {len(set(listed))} packages "
          f"of {LIST} are all in the packages table and known to apt on {release()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
