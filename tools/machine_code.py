#!/usr/bin/python3
"""The one reader of the build's code: every check that asks what a compiled
program holds reads it here, through Debian's python3-pyelftools (symbols,
sections, bytes) and python3-capstone (instructions; 4.0.2 on Debian 12,
5.0.7 on Debian 13). x86-64 code, and aarch64 for symbols, mnemonics, the
instruction classes, the graph and the width tests (the inlining and
prefix-row checks of a cross build); the rest judges x86-64 code. Imported as `import machine_code as code`: a module named
code.py would hide the standard library's, which pdb, and so pyelftools,
imports.

API (everything is a function; the values are named tuples):

  load(path) -> Program             symbols (demangled, as c++filt writes
                                    them) and sections of an ELF file
  symbol(program, name) -> Symbol   a defined symbol by its demangled name,
                                    or None
  symbols_named(program, test)      the defined function symbols whose
                                    demangled name passes test(name)
  function(program, name) -> Function or None
                                    a function's address, bytes and decoded
                                    instructions (its symbol's size: no
                                    padding after it)
  function_from_bytes(name, address, code) -> Function
                                    the same from saved bytes (fixtures)
  has_instruction(program, mnemonic)
                                    whether any executable section holds it
  kernel_function(name)             the one name rule for the coprimality
                                    test's functions; base_name(name)

Instruction classes, from capstone's groups and implicit registers only,
never from a mnemonic's spelling; the rule, once for every check:
  jump(i)         a transfer of control that is not a call or a return:
                  group JUMP, or BRANCH_RELATIVE without CALL (capstone puts
                  loop/loope/loopne in BRANCH_RELATIVE alone)
  conditional(i)  a jump that reads a register implicitly (the flags, or
                  RCX for loop* and jrcxz): it has two successors. loop* IS a
                  conditional jump.
                  On aarch64: a jump with a target that reads a register,
                  the flags (B.cond) or its operand (CBZ, CBNZ, TBZ, TBNZ).
  call(i), ret(i) groups CALL, RET/IRET; on aarch64 also a jump that writes
                  the link register (capstone 4.0.2 puts BL in JUMP alone)
  stops(i)        no fall-through: an unconditional jump, a return, or a trap
                  (int3 from group INT; ud2 and hlt, which capstone puts in no
                  group, by the decoder's instruction id). A return ENDS
                  fall-through; a call does not.
  target(i)       a direct jump's or call's target address, or None
  writes_flags(i) the flags among the registers it writes (regs_access)
  written(i)      the registers it writes, by name; family(name) the 64-bit
                  register a register is part of (eax: rax)

The control-flow graph of a Function (graph(function) -> Graph):
  blocks (tuple of instruction-index ranges), successors/predecessors (block
  indices), index_of (address -> instruction index); a jump out of the
  function (a tail call) ends its path; an indirect jump raises Unreadable.
  dominators(graph) -> {block: immediate dominator} (Cooper, Harvey, Kennedy)
  natural_loops(graph) -> {head block: set of blocks}; a cycle with no head
  (a retreating edge whose target does not dominate it) raises Unreadable.
  successors_of(function, index) -> instruction indices (the path step that
  symbolic path following uses); cycle_avoiding(function, skip) finds a cycle
  of the instruction graph that avoids the instructions skip(i) marks.

Text:
  text(i, function, registers) -> "mnemonic op, op" (texts(function,
  registers) for each instruction): Intel operand order,
  prefixes kept, jumps within the function as "L<index>" (layout-free),
  targets elsewhere as <symbol>, rip-relative data as [rip+<symbol>] or
  [rip+data], immediates that are addresses in a program loaded at a fixed
  address (not position-independent) as "addr";
  registers by `registers`: "named" (as built), "sized" (r8/r16/r32/r64 but CL,
  which the step names itself), or "numbered" (in order of first use, with
  their size, r1:32, but the C family, which the step's constraint fixes).
  listing(function) -> str          the normalised listing (numbered
                                    registers), one instruction a line, as
                                    the budget keeps it beside its digest
  digest(listing) -> str            "N instructions, sha256 HEX"
  first_difference(a, b)            the first instruction where two
                                    functions' normalised texts differ

The partner loop (used by tests/speed/ and by the callgrind checks):
  kernel_facts(facts_program) -> Facts    totient-kernel-facts' output parsed
                                          (parse_facts(text) the same from text)
  statement(facts_program, facts, name)   a kernel statement's instructions
  row_bounds(facts)                       the bounds between the table's rows
  width_tests(function, bounds)           {index: bound} of cmp with a bound
                                          (on aarch64 also with a register
                                          that holds one)
  first_width_tests(function, tests)      those no other width test leads to
  partner_loops(function, bounds) -> PartnerLoops(graph, loops, nest, tests)
                                    the one rule for the partner loop: the
                                    innermost natural loop around the first
                                    width tests, and its step loops the
                                    outermost loops inside it (nest: {head:
                                    [step loop heads]}), however the
                                    compiler splits the step loop within
  partner_loop_places(function, bounds) -> Places(rounds, tests)
                                    the addresses where a round of the
                                    partner loop begins, and its first width
                                    tests (callgrind counts both)

Errors: Unreadable(reason) when code cannot be followed; every check turns
it into "cannot read ...: REASON" and status 1 (run_check(main) runs a
check's main so, a missing or unreadable program included).
"""

import collections
import hashlib
import re
import subprocess
import sys


import capstone
from capstone import arm64, x86
from elftools.common.exceptions import ELFError
from elftools.elf.elffile import ELFFile
from elftools.elf.relocation import RelocationSection

# The program's partner loop, as its symbol demangles: the function every
# speed guard reads, counts or copies.
PARTNER_LOOP = "count_coprime_partners(unsigned int)"

Symbol = collections.namedtuple("Symbol", "name raw address size kind")
Section = collections.namedtuple("Section", "name address size data executable")
Program = collections.namedtuple("Program", "path symbols sections by_address machine fixed")
Function = collections.namedtuple("Function", "name address code instructions symbols ranges machine")
Graph = collections.namedtuple("Graph", "blocks successors predecessors block_of index_of")
Facts = collections.namedtuple("Facts", "steps rows zero_count_first assembly_step statements operands text")
Places = collections.namedtuple("Places", "rounds tests")
PartnerLoops = collections.namedtuple("PartnerLoops", "graph loops nest tests")


class Unreadable(Exception):
    """Code that the reader cannot follow; str() is the reason."""


def _decoder(machine="EM_X86_64"):
    if machine == "EM_AARCH64":
        md = capstone.Cs(capstone.CS_ARCH_ARM64, capstone.CS_MODE_ARM)
    else:
        md = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_64)
    md.detail = True
    return md


def _demangle(names):
    if not names:
        return []
    out = subprocess.run(["c++filt"], input="\n".join(names) + "\n", capture_output=True, text=True, check=True)
    demangled = out.stdout.split("\n")[: len(names)]
    if len(demangled) != len(names):
        raise Unreadable("c++filt gave fewer names than it was given")
    return demangled


def load(path):
    with open(path, "rb") as stream:
        elf = ELFFile(stream)
        machine = elf["e_machine"]
        # Only a program loaded at a fixed address (not position-independent)
        # holds addresses as immediates.
        fixed = elf["e_type"] == "ET_EXEC"
        if machine not in ("EM_X86_64", "EM_AARCH64"):
            raise Unreadable(f"{path} is neither x86-64 nor aarch64 code ({machine})")
        sections = []
        for section in elf.iter_sections():
            if section["sh_addr"] and section["sh_type"] != "SHT_NOBITS":
                sections.append(Section(section.name, section["sh_addr"], section["sh_size"], section.data(),
                                        bool(section["sh_flags"] & 0x4)))
        raw = []
        table = elf.get_section_by_name(".symtab") or elf.get_section_by_name(".dynsym")
        for entry in table.iter_symbols() if table else []:
            if entry.name and entry["st_shndx"] != "SHN_UNDEF" and entry["st_info"]["type"] in ("STT_FUNC", "STT_OBJECT", "STT_NOTYPE"):
                raw.append((entry.name, entry["st_value"], entry["st_size"], entry["st_info"]["type"]))
        got = {}
        for section in elf.iter_sections():
            if isinstance(section, RelocationSection) and section["sh_link"]:
                table_of = elf.get_section(section["sh_link"])
                for r in section.iter_relocations():
                    if r["r_info_sym"]:
                        got[r["r_offset"]] = table_of.get_symbol(r["r_info_sym"]).name
    if machine == "EM_X86_64":
        raw += _plt_entries(sections, got)
    names = _demangle([name for name, _, _, _ in raw])
    symbols = tuple(Symbol(name, r[0], r[1], r[2], r[3]) for name, r in zip(names, raw))
    by_address = {}
    for s in symbols:
        if s.kind != "STT_NOTYPE" or s.address not in by_address:
            by_address[s.address] = s
    return Program(path, symbols, tuple(sections), by_address, machine, fixed)


def _plt_entries(sections, got):
    """A symbol NAME@plt for each 16-byte entry of the procedure linkage
    tables that jumps through NAME's slot of the global offset table, so that
    a call of a shared library's function reads by its name."""
    entries = []
    for section in sections:
        if not section.name.startswith(".plt"):
            continue
        for i in _decoder().disasm(section.data, section.address):
            for op in i.operands:
                if op.type == x86.X86_OP_MEM and op.mem.base == x86.X86_REG_RIP and jump(i):
                    slot = i.address + i.size + op.mem.disp
                    if slot in got:
                        entries.append((got[slot] + "@plt", i.address & ~0xF, 16, "STT_FUNC"))
    return entries


def symbol(program, name):
    for s in program.symbols:
        if s.name == name and s.kind == "STT_FUNC":
            return s
    for s in program.symbols:
        if s.name == name:
            return s
    return None


def symbols_named(program, test):
    return [s for s in program.symbols if s.kind == "STT_FUNC" and test(s.name)]


def _bytes_at(program, address, size):
    for section in program.sections:
        if section.address <= address and address + size <= section.address + section.size:
            start = address - section.address
            return section.data[start : start + size]
    raise Unreadable(f"no section of {program.path} holds 0x{address:x} to 0x{address + size:x}")


def _symbol_names(program):
    """Address -> name of the symbols that a listing names (functions and objects)."""
    return {a: s.name for a, s in program.by_address.items()} if program else {}


def function_from_bytes(name, address, code, symbols=None, ranges=(), machine="EM_X86_64"):
    instructions = tuple(_decoder(machine).disasm(bytes(code), address))
    decoded = sum(i.size for i in instructions)
    if decoded != len(code):
        raise Unreadable(f"{name}: capstone cannot decode the byte at 0x{address + decoded:x}")
    return Function(name, address, bytes(code), instructions, symbols or {}, tuple(ranges), machine)


def function(program, name):
    s = symbol(program, name)
    if s is None or s.size == 0:
        return None
    ranges = [(x.address, x.address + x.size) for x in program.sections] if program.fixed else []
    return function_from_bytes(name, s.address, _bytes_at(program, s.address, s.size), _symbol_names(program), ranges,
                               program.machine)


def has_instruction(program, mnemonic):
    md = _decoder(program.machine)
    md.detail = False
    md.skipdata = True
    return any(i.mnemonic == mnemonic for s in program.sections if s.executable for i in md.disasm(s.data, s.address))


# Instruction classes: groups and implicit registers, never spellings.
_STOPS = {x86.X86_INS_UD2, x86.X86_INS_HLT, x86.X86_INS_INT3}
# capstone 4.0.2's Python binding does not export this group's number (7 in
# both versions' cs_group_type).
_BRANCH_RELATIVE = getattr(capstone, "CS_GRP_BRANCH_RELATIVE", 7)


def _arm64(i):
    # The decoder that made the instruction, which capstone keeps with it.
    return i._cs.arch == capstone.CS_ARCH_ARM64


def call(i):
    # capstone 4.0.2 puts aarch64's BL and BLR in group JUMP alone: there a
    # call is the jump that writes the link register.
    if _arm64(i) and i.group(capstone.CS_GRP_JUMP):
        return i.group(capstone.CS_GRP_CALL) or any(i.reg_name(r) in ("x30", "lr") for r in i.regs_write)
    return i.group(capstone.CS_GRP_CALL)


def ret(i):
    return i.group(capstone.CS_GRP_RET) or i.group(capstone.CS_GRP_IRET)


def jump(i):
    if call(i) or ret(i):
        return False
    return i.group(capstone.CS_GRP_JUMP) or i.group(_BRANCH_RELATIVE)


def conditional(i):
    # On aarch64 B.cond reads the flags, CBZ, CBNZ, TBZ and TBNZ the register
    # they test, among their operands; BR reads the register it jumps to,
    # and has no target of its own.
    if _arm64(i):
        return jump(i) and target(i) is not None and len(i.regs_access()[0]) > 0
    return jump(i) and len(i.regs_read) > 0


def _trap(i):
    return not _arm64(i) and i.id in _STOPS


def stops(i):
    return (jump(i) and not conditional(i)) or ret(i) or _trap(i)


def target(i):
    if not (jump(i) or call(i)):
        return None
    if _arm64(i):
        # The target is the last operand (TBZ's bit number comes before it).
        last = i.operands[-1] if i.operands else None
        return last.imm if last is not None and last.type == arm64.ARM64_OP_IMM else None
    if len(i.operands) == 1 and i.operands[0].type == x86.X86_OP_IMM:
        return i.operands[0].imm
    return None


def written(i):
    return {i.reg_name(r) for r in i.regs_access()[1]}


def writes_flags(i):
    return "rflags" in written(i) or "eflags" in written(i)


def index_of(function):
    return {i.address: k for k, i in enumerate(function.instructions)}


def successors_of(function, k, where=None):
    """The instructions that may run after instruction k, in order: the
    fall-through first, then a jump's target within the function."""
    where = where if where is not None else index_of(function)
    i = function.instructions[k]
    out = []
    if not stops(i) and k + 1 < len(function.instructions):
        out.append(k + 1)
    if jump(i):
        t = target(i)
        if t is None:
            raise Unreadable(f"an indirect jump at 0x{i.address:x}")
        if t in where:
            out.append(where[t])
        elif conditional(i):
            raise Unreadable(f"a conditional jump out of the function at 0x{i.address:x}")
    return out


def graph(function):
    where = index_of(function)
    count = len(function.instructions)
    leaders = {0}
    for k, i in enumerate(function.instructions):
        if jump(i) or ret(i) or _trap(i):
            if k + 1 < count:
                leaders.add(k + 1)
            t = target(i)
            if t in where:
                leaders.add(where[t])
    starts = sorted(leaders)
    blocks = tuple(range(s, e) for s, e in zip(starts, starts[1:] + [count]))
    block_of = {}
    for b, block in enumerate(blocks):
        for k in block:
            block_of[k] = b
    successors = {b: [] for b in range(len(blocks))}
    predecessors = {b: [] for b in range(len(blocks))}
    for b, block in enumerate(blocks):
        for k in successors_of(function, block[-1], where):
            s = block_of[k]
            if s not in successors[b]:
                successors[b].append(s)
                predecessors[s].append(b)
    return Graph(blocks, successors, predecessors, block_of, where)


def _reverse_postorder(g, entry=0):
    seen, order, stack = {entry}, [], [(entry, iter(g.successors[entry]))]
    while stack:
        node, rest = stack[-1]
        for s in rest:
            if s not in seen:
                seen.add(s)
                stack.append((s, iter(g.successors[s])))
                break
        else:
            stack.pop()
            order.append(node)
    return order[::-1]


def dominators(g):
    order = _reverse_postorder(g)
    number = {b: k for k, b in enumerate(order)}
    idom = {order[0]: order[0]}

    def intersect(a, b):
        while a != b:
            while number[a] > number[b]:
                a = idom[a]
            while number[b] > number[a]:
                b = idom[b]
        return a

    changed = True
    while changed:
        changed = False
        for b in order[1:]:
            new = None
            for p in g.predecessors[b]:
                if p in idom:
                    new = p if new is None else intersect(p, new)
            if idom.get(b) != new:
                idom[b] = new
                changed = True
    return idom


def dominates(idom, d, b):
    while b != d and idom.get(b, b) != b:
        b = idom[b]
    return b == d


def natural_loops(g):
    idom = dominators(g)
    loops = {}
    for b in idom:
        for s in g.successors[b]:
            if s not in idom:
                continue
            if dominates(idom, s, b):
                body = loops.setdefault(s, {s})
                work = [b] if b not in body else []
                body.add(b)
                while work:
                    v = work.pop()
                    for p in g.predecessors[v]:
                        if p in idom and p not in body:
                            body.add(p)
                            work.append(p)
    # Every cycle must pass a head: with the back edges taken out, the
    # reachable flow has no cycle.
    order = {b: k for k, b in enumerate(_reverse_postorder(g))}
    for b in order:
        for s in g.successors[b]:
            if s in order and order[s] <= order[b] and not dominates(idom, s, b):
                first = g.blocks[s][0]
                raise Unreadable(f"its flow has a cycle with no head, through block {first}")
    return loops


def cycle_avoiding(function, skip):
    """An instruction index on a cycle of the instruction graph that never
    passes an instruction for which skip(i) holds, or None."""
    where = index_of(function)
    count = len(function.instructions)
    state = [0] * count  # 1 on the path, 2 done
    for start in range(count):
        if state[start] or skip(function.instructions[start]):
            continue
        stack = [(start, iter(successors_of(function, start, where)))]
        state[start] = 1
        while stack:
            node, rest = stack[-1]
            for s in rest:
                if skip(function.instructions[s]):
                    continue
                if state[s] == 1:
                    return s
                if not state[s]:
                    state[s] = 1
                    stack.append((s, iter(successors_of(function, s, where))))
                    break
            else:
                state[node] = 2
                stack.pop()
    return None


# Text.
_C_FAMILY = {"cl", "ch", "cx", "ecx", "rcx"}


_SIZES = ((64, r"r[abcd]x|r[sd]i|r[bs]p|r\d+"), (32, r"e[abcd]x|e[sd]i|e[bs]p|r\d+d"),
          (16, r"[abcd]x|[sd]i|[bs]p|r\d+w"), (8, r"[abcd][lh]|[sd]il|[bs]pl|r\d+b"))


def _register_size(name):
    """A general-purpose register's size in bits, else None (rip, vector
    registers), which a listing keeps by name."""
    for size, pattern in _SIZES:
        if re.fullmatch(pattern, name):
            return size
    return None


def _register(name, style, numbering):
    if style == "named" or name == "cl" or _register_size(name) is None:
        return name
    size = _register_size(name)
    if style == "sized":
        return f"r{size}"
    if name in _C_FAMILY:
        return name
    whole = family(name)
    numbering.setdefault(whole, len(numbering) + 1)
    return f"r{numbering[whole]}:{size}"


def family(name):
    """The 64-bit register that a register is part of."""
    m = re.fullmatch(r"r(\d+)[dwb]?", name)
    if m:
        return f"r{m.group(1)}"
    m = re.fullmatch(r"[re]?([abcd])[xlh]|[re]?([sd]i|[bs]p)l?", name)
    return "r" + (m.group(1) + "x" if m.group(1) else m.group(2)) if m else name


def _program_address(function, value):
    return any(a <= value < e for a, e in function.ranges)


def _named(function, address):
    name = function.symbols.get(address)
    return f"<{name}>" if name else None


def text(i, function, registers="named", numbering=None, where=None):
    numbering = {} if numbering is None else numbering
    where = where if where is not None else index_of(function)
    prefixes = {0xF0: "lock ", 0xF2: "repnz ", 0xF3: "rep "}
    prefix = "".join(prefixes.get(p, "") for p in i.prefix if p) if not (jump(i) or ret(i)) else ""
    words = []
    t = target(i)
    for op in i.operands:
        if t is not None:
            if t in where:
                words.append(f"L{where[t]}")
            else:
                words.append(_named(function, t) or "<elsewhere>")
        elif op.type == x86.X86_OP_REG:
            words.append(_register(i.reg_name(op.reg), registers, numbering))
        elif op.type == x86.X86_OP_IMM:
            words.append(f"{op.imm & ((1 << (8 * op.size)) - 1):#x}" if not _program_address(function, op.imm) else "addr")
        elif op.type == x86.X86_OP_MEM:
            m = op.mem
            if m.base == x86.X86_REG_RIP:
                at = i.address + i.size + m.disp
                words.append(f"[rip+{_named(function, at) or 'data'}]")
                continue
            parts = []
            if m.base:
                parts.append(_register(i.reg_name(m.base), registers, numbering))
            if m.index:
                parts.append(_register(i.reg_name(m.index), registers, numbering) + f"*{m.scale}")
            if m.disp or not parts:
                parts.append(f"{m.disp:#x}")
            segment = f"{i.reg_name(m.segment)}:" if m.segment else ""
            words.append(f"{op.size * 8}:{segment}[" + "+".join(parts) + "]")
    return (prefix + i.insn_name() + (" " + ", ".join(words) if words else "")).strip()


def texts(function, registers="named"):
    numbering, where = {}, index_of(function)
    return [text(i, function, registers, numbering, where) for i in function.instructions]


def listing(function):
    return "\n".join(texts(function, "numbered")) + "\n"


def digest(listing_text):
    lines = listing_text.count("\n")
    return f"{lines} instructions, sha256 {hashlib.sha256(listing_text.encode()).hexdigest()}"


def first_difference(a, b, registers="named"):
    """None when the functions read alike; else (k, text in a, text in b),
    k the instruction's index, a missing instruction "(nothing)"."""
    ta, tb = texts(a, registers), texts(b, registers)
    for k in range(max(len(ta), len(tb))):
        x = ta[k] if k < len(ta) else "(nothing)"
        y = tb[k] if k < len(tb) else "(nothing)"
        if x != y:
            return k, x, y
    return None


# The mnemonics a partner loop counts trailing zeros with, as capstone
# spells them: the assembly step's TZCNT; the plain step's whatever the
# compiler makes of std::countr_zero, TZCNT or BSF on x86-64, RBIT then CLZ
# on aarch64 (CTZ where the target has it).
def trailing_zero_mnemonics(machine, assembly_step):
    if machine == "EM_AARCH64":
        return ("rbit", "ctz")
    return ("tzcnt",) if assembly_step else ("tzcnt", "bsf")


# The partner loop.
def kernel_facts(facts_program):
    """totient-kernel-facts' output (bench/kernel_facts.cpp) as Facts."""
    out = subprocess.run([facts_program], capture_output=True, text=True, check=True).stdout
    return parse_facts(out)


def parse_facts(out):
    steps, rows, statements, operands = {}, [], {}, {}
    flags = {}
    for line in out.splitlines():
        words = line.split(" ")
        if words[0] == "steps":
            steps[int(words[1])] = int(words[2])
        elif words[0] == "row":
            rows.append((int(words[1]), int(words[2])))
        elif words[0] == "statement":
            statements[words[1]] = (words[2], words[3])
        elif words[0] == "operands":
            operands[words[1]] = " ".join(words[2:])
        elif len(words) == 2:
            flags[words[0]] = words[1] == "yes"
    return Facts(steps, tuple(rows), flags.get("zero-count-first", False), flags.get("assembly-step", False),
                 statements, operands, out)


def statement(program, facts, name):
    """The instructions the assembler made of one of the kernel's statements,
    or None when the facts program does not hold it."""
    if name not in facts.statements:
        return None
    begin, end = (symbol(program, label) for label in facts.statements[name])
    if begin is None or end is None:
        return None
    return function_from_bytes(name, begin.address, _bytes_at(program, begin.address, end.address - begin.address))


def row_bounds(facts):
    """The bounds between the table's rows, where a width test compares: 2^(w-1)
    and 2^(w-1) - 1 (a jump if above) where the steps change from w - 1 bits
    to w."""
    bounds = set()
    for w in range(2, 33):
        if facts.steps.get(w) != facts.steps.get(w - 1):
            bounds |= {1 << (w - 1), (1 << (w - 1)) - 1}
    return bounds


def width_tests(function, bounds):
    """{instruction index: bound} for each cmp of a register with a bound: with
    an immediate, or on aarch64 (whose cmp holds 12 bits, shifted by 0 or 12)
    also with a register that a movz or movn of the bound alone writes, before
    the cmp on every way to it."""
    if function.machine == "EM_AARCH64":
        return _aarch64_width_tests(function, bounds)
    found = {}
    for k, i in enumerate(function.instructions):
        ops = i.operands
        if (i.id == x86.X86_INS_CMP and len(ops) == 2 and ops[0].type == x86.X86_OP_REG
                and ops[1].type == x86.X86_OP_IMM and ops[1].imm in bounds):
            found[k] = ops[1].imm
    return found


# aarch64's compares and moves of a constant, read from their encoding:
# capstone 4.0.2 and 5 spell them differently (movn or mov, the shift apart
# or applied), and 4.0.2 lists a cmp's first register among those it writes.
def _word(i):
    return int.from_bytes(i.bytes, "little")


def _aarch64_compare(i):
    """("imm", register, value) for cmp wN, #imm{, lsl #12}; ("reg", register,
    register) for cmp wN, wM (no shift); else None. Registers by number."""
    w = _word(i)
    if w & 0x1F != 0x1F:  # the result goes to the zero register: a compare
        return None
    if (w >> 23) & 0xFF == 0xE2:  # SUBS (immediate)
        return "imm", (w >> 5) & 0x1F, ((w >> 10) & 0xFFF) << (12 if (w >> 22) & 1 else 0)
    if (w >> 24) & 0x7F == 0x6B and not (w >> 21) & 1 and not (w >> 10) & 0x3F:  # SUBS (shifted register)
        return "reg", (w >> 5) & 0x1F, (w >> 16) & 0x1F
    return None


def _aarch64_constant(i):
    """(register, value) for movz or movn, else None."""
    w = _word(i)
    if (w >> 23) & 0x3F != 0x25 or (w >> 29) & 3 not in (0, 2):
        return None
    value = ((w >> 5) & 0xFFFF) << (16 * ((w >> 21) & 3))
    if (w >> 29) & 3 == 0:
        value = ~value & (0xFFFFFFFFFFFFFFFF if w >> 31 else 0xFFFFFFFF)
    return w & 0x1F, value


def _aarch64_width_tests(function, bounds):
    writers = collections.defaultdict(list)
    for k, i in enumerate(function.instructions):
        if call(i):
            for r in range(31):
                writers[r].append(k)
        elif _aarch64_compare(i) is None:
            for name in written(i):
                if re.fullmatch(r"[wx]\d+", name):
                    writers[int(name[1:])].append(k)
    g = graph(function)
    idom = dominators(g)

    def before(j, k):
        return j < k if g.block_of[j] == g.block_of[k] else dominates(idom, g.block_of[j], g.block_of[k])

    found = {}
    for k, i in enumerate(function.instructions):
        compare = _aarch64_compare(i)
        if compare is None or g.block_of[k] not in idom:
            continue
        kind, _, value = compare
        if kind == "reg":
            (j, *others) = writers[value] or [None]
            constant = _aarch64_constant(function.instructions[j]) if j is not None and not others else None
            value = constant[1] if constant and before(j, k) else None
        if value in bounds:
            found[k] = value
    return found


def _next_width_test(function, k, tests, where):
    """The width test that the path from k meets before any other conditional
    jump, or None."""
    for _ in range(1000):
        if k is None:
            return None
        if k in tests:
            return k
        i = function.instructions[k]
        if conditional(i):
            return None
        if jump(i):
            k = where.get(target(i))
        elif stops(i) or k + 1 >= len(function.instructions):
            return None
        else:
            k += 1
    return None


def first_width_tests(function, tests):
    """The width tests that no other width test leads to: one begins each copy
    of the tests, in the order of the code."""
    where = index_of(function)
    led = set()
    for k in tests:
        j = k + 1
        while j < len(function.instructions) and not conditional(function.instructions[j]):
            j += 1
        if j >= len(function.instructions):
            continue
        led.add(_next_width_test(function, where.get(target(function.instructions[j])), tests, where))
        led.add(_next_width_test(function, j + 1, tests, where))
    return [k for k in sorted(tests) if k not in led]


def partner_loops(function, bounds):
    """PartnerLoops(graph, loops, nest, tests) of count_coprime_partners: its
    graph, natural_loops' loops, {partner loop head: [step loop heads]}, and
    the first width tests (instruction indices) that its entry reaches. The
    partner loop, one round a partner, is the innermost natural loop around
    the first width tests; its step loops are the outermost loops inside it
    (stein_decide's `while (y > 1)` after the prefix's rows, which a compiler
    may split into loops nested in one another: g++ 12 does on aarch64, on
    x < y). The nesting alone does not tell a loop around the partner loop
    from the partner loop around a split step loop; the tests do, for the
    rows and their tests lie in the partner loop and in no step loop."""
    g = graph(function)
    loops = natural_loops(g)
    reachable = set(dominators(g))
    tests = [k for k in first_width_tests(function, width_tests(function, bounds)) if g.block_of[k] in reachable]
    if not tests:
        raise Unreadable("it compares with no bound between the prefix table's rows")
    nest = {}
    for k in tests:
        around = [h for h in loops if g.block_of[k] in loops[h]]
        if not around:
            raise Unreadable(f"the width test at 0x{function.instructions[k].address:x} is in no loop")
        head = min(around, key=lambda h: len(loops[h]))
        inside = [h for h in loops if loops[h] < loops[head]]
        nest[head] = sorted(h for h in inside if not any(loops[h] < loops[o] for o in inside))
    return PartnerLoops(g, loops, nest, tests)


def partner_loop_places(function, bounds):
    """Places(rounds, tests): the addresses where a round of the partner loop
    (partner_loops) begins, and of its first width tests. A round begins at
    its head or, where the head only tests whether to leave, where the head
    goes on (its block ends in a conditional jump with one way out of the
    loop, and the other way is reached from nowhere else)."""
    g, loops, nest, tests = partner_loops(function, bounds)
    rounds = []
    for h in sorted(nest):
        begins = h
        last = function.instructions[g.blocks[h][-1]]
        if conditional(last):
            inside = [s for s in g.successors[h] if s in loops[h]]
            if len(inside) == 1 and len(g.successors[h]) == 2 and len(g.predecessors[inside[0]]) == 1:
                begins = inside[0]
        rounds.append(function.instructions[g.blocks[begins][0]].address)
    return Places(tuple(rounds), tuple(function.instructions[k].address for k in tests))


def base_name(name):
    """A demangled function's own name: no return type, namespace, template
    arguments or parameters (void stein_steps<4, 0, false>(...) is
    stein_steps)."""
    return re.split(r"[<(]", name, maxsplit=1)[0].split("::")[-1].split(" ")[-1]


def kernel_function(name):
    """Whether a demangled function name is one of the coprimality test's
    functions, which are forced in line: gcd, trailing_zeros, is_coprime* or
    stein_*, in any namespace, any template. The one name rule."""
    base = base_name(name)
    return base in ("gcd", "trailing_zeros") or base.startswith(("is_coprime", "stein_"))


def run_check(main):
    """Exits with main(sys.argv): 0 passes, 1 fails with the reason, which is
    also what a program that cannot be read or run gives (no traceback)."""
    try:
        status = main(sys.argv)
    except (OSError, ELFError, Unreadable, subprocess.CalledProcessError) as error:
        print(f"cannot read the build's code: {error}")
        status = 1
    sys.exit(status)


def main(argv):
    """machine_code.py listing PROGRAM FUNCTION   the normalised listing
    machine_code.py has PROGRAM MNEMONIC        status 0 when the code holds it, else 1"""
    if len(argv) == 4 and argv[1] == "listing":
        f = function(load(argv[2]), argv[3])
        if f is None:
            print(f"{argv[2]} has no function {argv[3]}")
            return 1
        sys.stdout.write(listing(f))
        return 0
    if len(argv) == 4 and argv[1] == "has":
        if has_instruction(load(argv[2]), argv[3]):
            return 0
        print(f"{argv[2]} holds no {argv[3]}")
        return 1
    print(main.__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    run_check(main)
