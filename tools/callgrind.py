"""The one runner of valgrind's callgrind, the one reader of its output format,
and the one pool of parallel jobs that every count of the project goes through.

    run(argv, collect=..., dump_after=..., branch_sim=...)  -> Run(stdout, profiles)
    parse(path)                                              -> [Profile, ...]
    pool(jobs, work)                                         -> [work(job), ...]
    window_counts(driver, kernel, first, last)               -> WindowCounts

A Profile is one part of callgrind's output (one dump): its trigger, its
events (Ir Bc Bcm Bi Bim with --branch-sim=yes, Ir alone without), its totals,
and for each function the events of each instruction address (--dump-instr=yes),
its own cost only: the cost that callgrind writes after a calls= line is the
callee's, inclusive, and is left out, and the calls are kept apart.

The lab's `counts` subcommand calls window_counts (the instructions per test
of one kernel of totient-callgrind-window over a window, split into odd and
both-even pairs); the speed guards call run through tests/speed/counts.py.
Nothing else runs valgrind.
"""

import os
import re
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor
from typing import Callable, Dict, Iterable, List, NamedTuple, Optional, Sequence, Tuple

EVENTS = ("Ir", "Bc", "Bcm", "Bi", "Bim")

# A kernel that never finishes would hang valgrind: the tests catch that
# fault, and this limit ends the count if it runs first.
TIMEOUT_SECONDS = 120


class CallgrindError(Exception):
    """valgrind failed, or wrote what this reader cannot read."""


class Profile(NamedTuple):
    trigger: str
    events: Tuple[str, ...]
    totals: Dict[str, int]
    # function name -> instruction address -> event -> count (own cost)
    costs: Dict[str, Dict[int, Dict[str, int]]]
    # (caller, callee) -> calls
    calls: Dict[Tuple[str, str], int]

    def function_total(self, name: str, event: str) -> int:
        return sum(cost.get(event, 0) for cost in self.costs.get(name, {}).values())

    def address_counts(self, name: str, event: str = "Ir") -> Dict[int, int]:
        return {address: cost.get(event, 0) for address, cost in self.costs.get(name, {}).items()}

    def calls_of(self, callee: str) -> int:
        return sum(count for (_, to), count in self.calls.items() if to == callee)


class Run(NamedTuple):
    stdout: str
    profiles: List[Profile]


def _name(text: str, table: Dict[str, str]) -> str:
    """A name as callgrind writes it, "(id) name" the first time and "(id)"
    after (--compress-strings=yes), or plain."""
    text = text.strip()
    compressed = re.match(r"\((\d+)\)", text)
    if compressed:
        key, rest = compressed.group(1), text[compressed.end():].strip()
        if rest:
            table[key] = rest
            return rest
        if key not in table:
            raise CallgrindError(f"name ({key}) used before it is defined")
        return table[key]
    return text


def _position(word: str, last: int) -> int:
    """An instruction address, absolute (0x...) or relative to the last
    (+N, -N, * for the same), as --compress-pos=yes writes it."""
    if word == "*":
        return last
    if word[0] in "+-":
        return last + int(word, 0)
    return int(word, 0)


def _parse_part(lines: Iterable[str], source: str) -> Profile:
    trigger = ""
    events: Tuple[str, ...] = ()
    positions = ("instr",)
    totals: Dict[str, int] = {}
    costs: Dict[str, Dict[int, Dict[str, int]]] = {}
    calls: Dict[Tuple[str, str], int] = {}
    names: Dict[str, str] = {}
    function = None
    callee = None
    # After calls=, the next cost line is the call's inclusive cost.
    call_cost = False
    last = 0
    for number, line in lines:
        line = line.rstrip("\n")
        if not line or line.startswith("#"):
            continue
        head, equals, rest = line.partition("=")
        if line[0].isdigit() or line[0] in "+-*":
            words = line.split()
            try:
                where = [_position(word, last) for word in words[:len(positions)]]
                values = [int(word) for word in words[len(positions):]]
            except ValueError as error:
                raise CallgrindError(f"{source}:{number}: cannot read the cost line {line!r}") from error
            last = where[0]
            if call_cost:
                call_cost = False
                continue
            if function is None:
                raise CallgrindError(f"{source}:{number}: a cost line before any fn=")
            cost = costs.setdefault(function, {}).setdefault(last, {})
            for event, value in zip(events, values):
                cost[event] = cost.get(event, 0) + value
        elif equals and head in ("fn",):
            function = _name(rest, names)
            call_cost = False
        elif equals and head == "cfn":
            callee = _name(rest, names)
        elif equals and head == "calls":
            count = int(rest.split()[0])
            calls[(function, callee)] = calls.get((function, callee), 0) + count
            call_cost = True
        elif equals and head in ("ob", "fl", "fi", "fe", "cob", "cfi", "cfl", "jump", "jcnd"):
            pass
        elif line.startswith("desc: Trigger:"):
            trigger = line[len("desc: Trigger:"):].strip()
        elif line.startswith("events:"):
            events = tuple(line.split()[1:])
        elif line.startswith("positions:"):
            positions = tuple(line.split()[1:])
        elif line.startswith("totals:"):
            values = [int(word) for word in line.split()[1:]]
            totals = dict(zip(events, values))
    if not events:
        raise CallgrindError(f"{source}: no events: line, not callgrind's output")
    for event in events:
        totals.setdefault(event, 0)
    return Profile(trigger, events, totals, costs, calls)


def parse(path: str) -> List[Profile]:
    """Every part (dump) of one callgrind output file, in order."""
    with open(path, encoding="utf-8", errors="replace") as file:
        lines = list(enumerate(file, 1))
    if not lines or not lines[0][1].startswith("# callgrind format") and not any(
            line.startswith("events:") for _, line in lines):
        raise CallgrindError(f"{path}: not callgrind's output")
    parts: List[List[Tuple[int, str]]] = [[]]
    for number, line in lines:
        if line.startswith("part:") and parts[-1] and any(text.startswith("events:") for _, text in parts[-1]):
            parts.append([])
        parts[-1].append((number, line))
    return [_parse_part(part, path) for part in parts]


def run(argv: Sequence[str], collect: Optional[str] = None, dump_after: Optional[str] = None,
        branch_sim: bool = False, options: Sequence[str] = (), timeout: int = TIMEOUT_SECONDS) -> Run:
    """Runs argv under callgrind, counting every instruction address
    (--dump-instr=yes), only inside the function collect when given
    (--toggle-collect), a dump after each call of dump_after when given; its
    profiles in order: the dumps, then the part at the program's end."""
    with tempfile.TemporaryDirectory(prefix="callgrind-") as work:
        out = os.path.join(work, "callgrind.out")
        command = ["valgrind", "--tool=callgrind", "--cache-sim=no", f"--branch-sim={'yes' if branch_sim else 'no'}",
                   "--dump-instr=yes", "--dump-line=no", "--compress-pos=no", "--compress-strings=no",
                   f"--callgrind-out-file={out}", "--log-file=" + os.path.join(work, "valgrind.log")]
        if collect:
            command.append(f"--toggle-collect={collect}")
        if dump_after:
            command.append(f"--dump-after={dump_after}")
        command += list(options) + ["--"] + list(argv)
        try:
            done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  timeout=timeout, check=False)
        except FileNotFoundError as error:
            raise CallgrindError("valgrind is not installed (Debian: valgrind)") from error
        except subprocess.TimeoutExpired as error:
            raise CallgrindError(f"{' '.join(argv)} under callgrind took more than {timeout} s") from error
        if done.returncode != 0:
            log = ""
            log_path = os.path.join(work, "valgrind.log")
            if os.path.exists(log_path):
                with open(log_path, encoding="utf-8", errors="replace") as file:
                    log = "".join(file.readlines()[-5:])
            raise CallgrindError(f"{' '.join(argv)} under callgrind exited with status {done.returncode}:\n"
                                 f"{done.stderr[-2000:]}{log}")
        return Run(done.stdout, read_outputs(work))


def read_outputs(directory: str) -> List[Profile]:
    """The profiles of a run's files in DIRECTORY, in the order callgrind
    wrote them: the dumps callgrind.out.1, .2, ... by their number (.10
    after .9), then callgrind.out, the part at the program's end."""
    dumps = sorted((name for name in os.listdir(directory) if re.fullmatch(r"callgrind\.out\.\d+", name)),
                   key=lambda name: int(name.rsplit(".", 1)[1]))
    profiles: List[Profile] = []
    for name in dumps + (["callgrind.out"] if os.path.exists(os.path.join(directory, "callgrind.out")) else []):
        profiles += parse(os.path.join(directory, name))
    return profiles


def pool(jobs: Sequence, work: Callable, workers: Optional[int] = None) -> List:
    """work(job) for every job, in parallel on every core this process may
    use (taskset chooses them), results in the order of the jobs. The first
    failure is raised, after the jobs running finish."""
    workers = workers or len(os.sched_getaffinity(0))
    with ThreadPoolExecutor(max_workers=workers) as executor:
        return list(executor.map(work, jobs))


class WindowCounts(NamedTuple):
    tests: int
    both_even: int
    per_test: float
    # The split into odd pairs and both-even pairs, or None where no
    # both-even path shows (a kernel with no early answer).
    odd_pairs: Optional[float]
    both_even_path: Optional[Tuple[int, int]]


def split_counts(address_counts: Dict[int, int], tests: int, both_even: int) -> WindowCounts:
    """Instructions per test, and per odd pair (not both even) and per
    both-even pair. A both-even pair runs the same instructions every time,
    so they are the instructions run exactly once a test (count = tests) or
    exactly once a both-even pair (count = both_even); that path's length
    times the both-even pairs, taken from the total, leaves the odd pairs'.
    An odd-pair instruction whose count happened to equal one of those two
    numbers would lengthen the path, so the same path in two windows is the
    check a reader makes."""
    if tests <= 0:
        raise CallgrindError("no tests counted")
    total = sum(address_counts.values())
    every = sum(1 for count in address_counts.values() if count == tests)
    only_even = sum(1 for count in address_counts.values() if count == both_even and count != tests)
    if every == 0 or both_even == 0:
        return WindowCounts(tests, both_even, total / tests, None, None)
    path = every + only_even
    return WindowCounts(tests, both_even, total / tests, (total - both_even * path) / (tests - both_even),
                        (every, only_even))


def pair_counts(numbers: Iterable[int]) -> Tuple[int, int]:
    """The tests of the n given (the partners 2 ... n - 1 of each) and the
    both-even pairs among them."""
    tests = both_even = 0
    for n in numbers:
        tests += max(n - 2, 0)
        both_even += (n - 2) // 2 if n % 2 == 0 and n > 2 else 0
    return tests, both_even


def window_counts(driver: str, kernel: str, first: int, last: int, stride: int = 1) -> WindowCounts:
    """The instructions per test of one kernel of totient-callgrind-window
    (program, single-chain, plain) over the n from first below last by
    stride, every function inside the window's [[gnu::noinline]] function
    window_KERNEL counted, in pieces of a few n run on the pool (the counts
    of instructions do not depend on how the n are shared out)."""
    numbers = list(range(first, last, stride))
    pieces = [numbers[i:i + 2] for i in range(0, len(numbers), 2)]
    name = kernel.replace("-", "_")

    def count(piece: List[int]) -> Dict[int, int]:
        done = run([driver, kernel, str(piece[0]), str(piece[-1] + 1), str(stride)], collect=f"*window_{name}*")
        merged: Dict[int, int] = {}
        for profile in done.profiles:
            for function in profile.costs:
                for address, value in profile.address_counts(function).items():
                    merged[address] = merged.get(address, 0) + value
        return merged

    merged: Dict[int, int] = {}
    for counts in pool(pieces, count):
        for address, value in counts.items():
            merged[address] = merged.get(address, 0) + value
    tests, both_even = pair_counts(numbers)
    return split_counts(merged, tests, both_even)
