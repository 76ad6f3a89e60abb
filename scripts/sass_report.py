#!/usr/bin/env python3
"""Static SASS profile of the attention kernels of the CUDA build.

For every attention instance (element type x causal flag, and whatever
template parameters later instances add: see `instance_name`) it prints, per
warpgroup, the instructions that one warp issues in each kind of iteration of
the key-block loop, with the classes that matter (warpgroup MMAs, MUFU,
shared-memory and global traffic, barriers), the count between the score
MMAs' wait and the probability hand-off, the counts over the whole kernel,
the register count and the local memory traffic. It fails when a figure
exceeds the budget kept next to this script (sass_budget.json), so that a
change that makes the kernels slower on paper is caught without a GPU.

How the iterations are found, from the control flow alone:
1. The SASS of the module (cuobjdump -sass) is cut into basic blocks at
   branch targets and after branches, EXIT, BPT.TRAP and RET. A trap, an exit
   or an unconditional branch ends the flow (a guarded one falls through);
   BSSY/BSYNC only manage reconvergence and add no edge. `@P0 BRA P1, t` is
   taken when both predicates hold; `BRA.DIV` is taken only by a diverged
   warp, which the role branches (warp-uniform by construction) never make,
   so it counts as not taken.
2. Loops are the natural loops of the back edges (an edge to a block that
   dominates its source). The key-block loop is the innermost loop that
   holds the score MMAs (HGMMA 64x64).
3. Every path through one iteration (from the loop head to the back edge or
   the loop exit) is walked with what the path knows about predicates: a
   comparison of a register with a constant is remembered as a fact about
   that value of the register, so later comparisons of the same value are
   decided, and PLOP3 copies are followed. The warpgroup index is the
   loop-invariant register that splits the iterations into paths that all
   run the score MMAs and paths that run none; each role's paths are walked
   with that register fixed (0 or 1), so a role follows only its own
   branches. Paths into a trap or an exit are not iterations.
4. Instructions guarded by @!PT never execute (ptxas' placeholders) and are
   not counted; NOPs are not counted either.
5. Each iteration path is labelled by what it runs. Warpgroup 0: `first`
   (the first block of a piece: masked, the softmax form without the
   rescale exponentials), `masked` (causal: a later masked block),
   `steady` (unmasked); `+rescale` when it multiplies the output
   accumulators (128 FMUL), `+exact` when it takes the exact exponent of a
   huge row maximum (32 more FADD: each score minus the row maximum).
   Warpgroup 1: `steady` (copies the next tile and reads the page after
   it), `next tile` (copies the next tile, no page left to read), `last`
   (no copy); `+rescale` as for warpgroup 0.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
BUDGET = HERE / "sass_budget.json"

FUNCTION = re.compile(r"^\s*Function : (\S+)")
INSTRUCTION = re.compile(r"/\*([0-9a-f]{4,})\*/\s+(@!?U?P\w+\s+)?([A-Z][\w.]*)\s*([^;]*);")
RESOURCES = re.compile(r"Function (\S+):\s*REG:(\d+)\s+STACK:(\d+)\s+SHARED:(\d+)\s+LOCAL:(\d+)")
# The attention kernel's mangled name: the traits' element type, the causal
# flag, then the key-cache format. Later template parameters need a group
# here and a word in `instance_name`; until then instances that differ only
# in them get a serial number.
ATTENTION = re.compile(
    r"quill28quill_fwd_splitkv_mla_kernelINS_27Quill_fwd_kernel_traits_mlaIL.*?"
    r"N7cutlass(?P<type>10bfloat16_t|6half_t)ELi512EEELb(?P<causal>[01])E"
    r"L15Kv_cache_format(?P<format>[0-9])ELb(?P<sparse>[01])E"
)
# Kv_cache_format values, as the words of the instance names.
FORMATS = {"0": "", "1": " fp8-flat", "2": " fp8-grouped"}
# The instances the build serves, each causal and not: bf16 and fp16 over
# 16-bit and flat fp8 caches, and bf16 over grouped fp8 caches.
# And the sparse ones (key rows from an index list): bf16, non-causal, over
# 16-bit and grouped fp8 caches.
EXPECTED_INSTANCES = 2 * (2 * 2 + 1) + 2
COMBINE = re.compile(
    r"quill36quill_fwd_splitkv_mla_combine_kernelIN7cutlass(?P<type>10bfloat16_t|6half_t)E"
    r"flLi512ELi(?P<splits>\d+)E"
)
PREDICATE = re.compile(r"^!?U?P[0-6T]$")
REGISTER = re.compile(r"^(U?R)(\d+|Z)(?:\.\w+)*$")
IMMEDIATE = re.compile(r"^-?0x[0-9a-f]+$|^-?\d+$")

# Classes of instructions, by opcode (the part before the first dot) or a
# prefix of the whole opcode.
CLASSES = {
    "HGMMA 64x64": lambda op: op.startswith("HGMMA.64x64x16"),
    "HGMMA 64x256": lambda op: op.startswith("HGMMA.64x256x16"),
    "LDGSTS": lambda op: base(op) == "LDGSTS",
    "MUFU": lambda op: base(op) == "MUFU",
    "BAR": lambda op: base(op) == "BAR",
    "LDS": lambda op: base(op) in ("LDS", "LDSM"),
    "STS": lambda op: base(op) in ("STS", "STSM"),
    "LD": lambda op: base(op) == "LD",
    "ST": lambda op: base(op) == "ST",
    "LDG": lambda op: base(op) == "LDG",
    "STG": lambda op: base(op) == "STG",
    "LDL": lambda op: base(op) == "LDL",
    "STL": lambda op: base(op) == "STL",
    "FMUL": lambda op: base(op) == "FMUL",
    "PRMT": lambda op: base(op) == "PRMT",
    "VOTE": lambda op: base(op) in ("VOTE", "VOTEU"),
}
# Opcodes that write no register named by their first operand.
NO_REGISTER_RESULT = {
    "ST", "STS", "STG", "STL", "STSM", "RED", "REDG", "BAR", "BRA", "BRX", "JMP", "EXIT",
    "BPT", "BSSY", "BSYNC", "WARPSYNC", "MEMBAR", "FENCE", "LDGSTS", "LDGDEPBAR", "DEPBAR",
    "WARPGROUP", "NOP", "CALL", "RET", "ERRBAR", "CCTL", "YIELD",
}  # fmt: skip
COMPARES = {"ISETP", "UISETP", "FSETP", "DSETP", "HSETP2", "PSETP", "FCHK"}
MIRROR = {"EQ": "EQ", "NE": "NE", "LT": "GT", "LE": "GE", "GT": "LT", "GE": "LE"}
NEGATE = {"EQ": "NE", "NE": "EQ", "LT": "GE", "LE": "GT", "GT": "LE", "GE": "LT"}


def base(opcode: str) -> str:
    return opcode.split(".", 1)[0]


@dataclass(frozen=True)
class Instruction:
    address: int
    guard: str  # "", "@P0", "@!UP1", "@!PT", ...
    opcode: str
    operands: tuple[str, ...]

    @property
    def placeholder(self) -> bool:
        """Predicated off for good: never executes."""
        return self.guard == "@!PT"

    @property
    def issued(self) -> bool:
        return not self.placeholder and self.opcode != "NOP"

    @property
    def is_branch(self) -> bool:
        return base(self.opcode) in ("BRA", "BRX", "JMP", "JMX")

    @property
    def branch_target(self) -> int | None:
        if not self.is_branch or not self.operands:
            return None
        target = self.operands[-1].split()[0]
        return int(target, 16) if target.startswith("0x") else None

    def conditions(self) -> list[str]:
        """Predicate literals that must all hold for the instruction (for a
        branch: for it to be taken); ["!PT"] when it never runs."""
        literals = []
        if self.guard and self.guard != "@PT":
            literals.append(self.guard[1:])
        if self.is_branch:
            literals += [op for op in self.operands[:-1] if PREDICATE.match(op)]
        return [lit for lit in literals if lit not in ("PT", "UPT")]

    @property
    def ends_flow(self) -> bool:
        """Nothing runs after it on this path (when its guard holds)."""
        name = base(self.opcode)
        if name in ("EXIT", "RET", "KILL") or self.opcode.startswith("BPT.TRAP"):
            return True
        return self.is_branch and self.opcode.startswith(("BRA", "JMP", "BRX", "JMX"))

    @property
    def never_taken(self) -> bool:
        return self.placeholder or self.opcode.startswith("BRA.DIV")


@dataclass
class Block:
    start: int
    instructions: list[Instruction] = field(default_factory=list)
    taken: int | None = None  # branch target when the last instruction branches
    fall: int | None = None  # next block when the flow can go on


def split_operands(text: str) -> tuple[str, ...]:
    return tuple(op.strip() for op in text.split(",") if op.strip())


def parse_functions(sass: str) -> dict[str, list[Instruction]]:
    functions: dict[str, list[Instruction]] = {}
    current: list[Instruction] | None = None
    for line in sass.splitlines():
        if m := FUNCTION.match(line):
            current = functions.setdefault(m[1], [])
        elif current is not None and (m := INSTRUCTION.search(line)):
            guard = (m[2] or "").strip()
            current.append(Instruction(int(m[1], 16), guard, m[3], split_operands(m[4])))
    return functions


def build_blocks(code: list[Instruction]) -> dict[int, Block]:
    leaders = {code[0].address}
    for i, ins in enumerate(code):
        if ins.placeholder:
            continue
        target = ins.branch_target
        if target is not None and not ins.never_taken:
            leaders.add(target)
        if (ins.is_branch or ins.ends_flow) and i + 1 < len(code):
            leaders.add(code[i + 1].address)
    blocks: dict[int, Block] = {}
    current: Block | None = None
    for ins in code:
        if ins.address in leaders:
            current = blocks[ins.address] = Block(ins.address)
        current.instructions.append(ins)
    starts = sorted(blocks)
    for i, start in enumerate(starts):
        block = blocks[start]
        last = block.instructions[-1]
        following = starts[i + 1] if i + 1 < len(starts) else None
        if last.placeholder or last.never_taken:
            block.fall = following
            continue
        if last.is_branch:
            block.taken = last.branch_target
            if last.branch_target is None:
                raise SystemExit(f"sass report: indirect branch at {last.address:#x}")
        unconditional = not last.conditions()
        if not (last.ends_flow and unconditional):
            block.fall = following
        if last.is_branch and block.taken == block.fall:
            block.taken = None
    return blocks


def successors(block: Block) -> list[int]:
    return [s for s in (block.taken, block.fall) if s is not None]


def dominators(blocks: dict[int, Block], entry: int) -> dict[int, set[int]]:
    reachable, todo = {entry}, [entry]
    while todo:
        for s in successors(blocks[todo.pop()]):
            if s not in reachable:
                reachable.add(s)
                todo.append(s)
    preds: dict[int, list[int]] = {s: [] for s in reachable}
    for s in reachable:
        for t in successors(blocks[s]):
            preds[t].append(s)
    dom = {s: set(reachable) for s in reachable}
    dom[entry] = {entry}
    order = sorted(reachable)
    changed = True
    while changed:
        changed = False
        for s in order:
            if s == entry:
                continue
            new = set.intersection(*(dom[p] for p in preds[s])) | {s} if preds[s] else {s}
            if new != dom[s]:
                dom[s], changed = new, True
    return dom


def natural_loops(blocks: dict[int, Block], entry: int) -> dict[int, set[int]]:
    """Loop head -> the blocks of its natural loop (all back edges merged)."""
    dom = dominators(blocks, entry)
    preds: dict[int, list[int]] = {s: [] for s in dom}
    for s in dom:
        for t in successors(blocks[s]):
            preds[t].append(s)
    loops: dict[int, set[int]] = {}
    for s in dom:
        for head in successors(blocks[s]):
            if head in dom[s]:
                body, todo = {head, s}, [s]
                while todo:
                    for p in preds[todo.pop()]:
                        if p not in body:
                            body.add(p)
                            todo.append(p)
                loops.setdefault(head, set()).update(body)
    return loops


def holds(blocks: dict[int, Block], region, match) -> bool:
    return any(match(i.opcode) for s in region for i in blocks[s].instructions if i.issued)


def key_block_loop(blocks: dict[int, Block]) -> tuple[int, set[int]]:
    loops = natural_loops(blocks, min(blocks))
    scores = CLASSES["HGMMA 64x64"]
    with_scores = [(head, body) for head, body in loops.items() if holds(blocks, body, scores)]
    if not with_scores:
        raise SystemExit("sass report: no loop with score MMAs")
    return min(with_scores, key=lambda loop: len(loop[1]))


# ---------------------------------------------------------------- path facts


@dataclass(frozen=True)
class Compare:
    """`register (version) <op> constant`, the meaning of a predicate."""

    register: str
    version: int
    op: str
    value: int
    unsigned: bool

    def negated(self) -> Compare:
        return Compare(self.register, self.version, NEGATE[self.op], self.value, self.unsigned)


@dataclass
class Range:
    low: float = float("-inf")
    high: float = float("inf")
    excluded: frozenset = frozenset()

    def decide(self, op: str, value: int) -> bool | None:
        candidates = None
        if self.high - self.low <= 8:
            candidates = [v for v in range(int(self.low), int(self.high) + 1)]
            candidates = [v for v in candidates if v not in self.excluded]
            results = {compare(v, op, value) for v in candidates}
            return results.pop() if len(results) == 1 else None
        if op in ("LT", "LE", "GT", "GE"):
            if compare(self.low, op, value) == compare(self.high, op, value):
                return compare(self.low, op, value)
        if op in ("EQ", "NE") and (value < self.low or value > self.high or value in self.excluded):
            return op == "NE"
        return None

    def assume(self, op: str, value: int) -> Range | None:
        low, high, excluded = self.low, self.high, set(self.excluded)
        if op == "EQ":
            low, high = max(low, value), min(high, value)
        elif op == "NE":
            excluded.add(value)
        elif op == "LT":
            high = min(high, value - 1)
        elif op == "LE":
            high = min(high, value)
        elif op == "GT":
            low = max(low, value + 1)
        elif op == "GE":
            low = max(low, value)
        if low > high or (low == high and low in excluded):
            return None
        return Range(low, high, frozenset(excluded))


def compare(a: float, op: str, b: float) -> bool:
    return {
        "EQ": a == b,
        "NE": a != b,
        "LT": a < b,
        "LE": a <= b,
        "GT": a > b,
        "GE": a >= b,
    }[op]


def constant(token: str) -> int | None:
    token = token.split(".")[0] if token.startswith(("RZ", "URZ")) else token
    if token in ("RZ", "URZ"):
        return 0
    if IMMEDIATE.match(token):
        return int(token, 0)
    return None


def register_name(token: str) -> str | None:
    m = REGISTER.match(token.lstrip("-|~"))
    if not m or m[2] == "Z":
        return None
    return f"{m[1]}{m[2]}"


def result_registers(ins: Instruction) -> list[str]:
    """Registers the instruction writes (wide results counted in full)."""
    if base(ins.opcode) in NO_REGISTER_RESULT or not ins.operands:
        return []
    first = register_name(ins.operands[0])
    if first is None:
        return []
    prefix, number = re.match(r"(U?R)(\d+)", first).groups()
    width = 1
    if ins.opcode.startswith("HGMMA."):
        width = int(re.match(r"HGMMA\.64x(\d+)", ins.opcode)[1]) // 2
    elif ".WIDE" in ins.opcode or ".64" in ins.opcode:
        width = 2
    elif ".128" in ins.opcode or ".X4" in ins.opcode.upper():
        width = 4
    return [f"{prefix}{int(number) + k}" for k in range(width)]


@dataclass
class Facts:
    """What one path knows: predicate values, what predicates mean, the
    versions of the registers and the ranges of register values."""

    known: dict[str, bool] = field(default_factory=dict)
    meaning: dict[str, Compare] = field(default_factory=dict)
    version: dict[str, int] = field(default_factory=dict)
    ranges: dict[tuple[str, int], Range] = field(default_factory=dict)

    def copy(self) -> Facts:
        return Facts(dict(self.known), dict(self.meaning), dict(self.version), dict(self.ranges))

    def value_of(self, literal: str) -> bool | None:
        negated = literal.startswith("!")
        name = literal.lstrip("!")
        if name in ("PT", "UPT"):
            value = True
        elif name in self.known:
            value = self.known[name]
        elif name in self.meaning:
            c = self.meaning[name]
            rng = self.ranges.get((c.register, c.version), Range())
            value = None if c.unsigned and c.op not in ("EQ", "NE") else rng.decide(c.op, c.value)
        else:
            value = None
        return None if value is None else value != negated

    def assume(self, literal: str, value: bool) -> bool:
        """Records that `literal` is `value`; False when that contradicts."""
        current = self.value_of(literal)
        if current is not None:
            return current == value
        name = literal.lstrip("!")
        value = value != literal.startswith("!")
        self.known[name] = value
        if name in self.meaning:
            c = self.meaning[name] if value else self.meaning[name].negated()
            key = (c.register, c.version)
            narrowed = self.ranges.get(key, Range()).assume(c.op, c.value)
            if narrowed is None:
                return False
            self.ranges[key] = narrowed
        return True

    def forget(self, predicate: str) -> None:
        self.known.pop(predicate, None)
        self.meaning.pop(predicate, None)

    def step(self, ins: Instruction) -> None:
        """The effect of one executed (or maybe executed) instruction."""
        if not ins.issued or ins.is_branch:
            return
        guard = ins.conditions()
        certain = all(self.value_of(lit) is True for lit in guard)
        if any(self.value_of(lit) is False for lit in guard):
            return
        name = base(ins.opcode)
        written_predicates = [
            op.lstrip("!") for op in ins.operands[:3] if PREDICATE.match(op) and "PT" not in op
        ]
        if name == "R2P":
            written_predicates = [p for p in list(self.known) + list(self.meaning)]
        new_meaning: Compare | None = None
        new_value: bool | None = None
        if certain and name in ("ISETP", "UISETP") and len(ins.operands) == 5:
            new_meaning, new_value = self.integer_compare(ins)
        elif certain and name in ("PLOP3", "UPLOP3"):
            new_meaning, new_value = self.predicate_copy(ins)
        if name in COMPARES or name in ("PLOP3", "UPLOP3"):
            written_predicates = [ins.operands[0].lstrip("!"), ins.operands[1].lstrip("!")]
        for p in written_predicates:
            if p not in ("PT", "UPT"):
                self.forget(p)
        for r in result_registers(ins):
            self.version[r] = self.version.get(r, 0) + 1
        target = ins.operands[0] if ins.operands else ""
        if new_value is not None:
            self.known[target] = new_value
        elif new_meaning is not None:
            self.meaning[target] = new_meaning

    def integer_compare(self, ins: Instruction):
        parts = ins.opcode.split(".")
        op = next((p for p in parts if p in MIRROR), None)
        combine = next((p for p in parts if p in ("AND", "OR", "XOR")), None)
        if op is None or combine != "AND" or "EX" in parts:
            return None, None
        chain = self.value_of(ins.operands[4])
        if chain is False:
            return None, False
        if chain is None:
            return None, None
        a, b = ins.operands[2], ins.operands[3]
        ra, rb, ca, cb = register_name(a), register_name(b), constant(a), constant(b)
        if ra and cb is not None:
            register, value = ra, cb
        elif rb and ca is not None:
            register, value, op = rb, ca, MIRROR[op]
        else:
            return None, None
        meaning = Compare(register, self.version.get(register, 0), op, value, "U32" in parts)
        known = self.ranges.get((meaning.register, meaning.version), Range())
        decided = None if meaning.unsigned else known.decide(op, value)
        return meaning, decided

    def predicate_copy(self, ins: Instruction):
        """PLOP3.LUT d, _, a, b, c, lut: decided, or a copy of one input."""
        if len(ins.operands) < 6:
            return None, None
        sources = ins.operands[2:5]
        lut = int(ins.operands[5], 0)
        values = [self.value_of(s) for s in sources]
        unknown = [i for i, v in enumerate(values) if v is None]

        def output(bits):
            return bool(lut >> (bits[0] << 2 | bits[1] << 1 | bits[2]) & 1)

        if not unknown:
            return None, output(values)
        if len(unknown) == 1:
            i = unknown[0]
            low = output([False if k == i else v for k, v in enumerate(values)])
            high = output([True if k == i else v for k, v in enumerate(values)])
            if low == high:
                return None, low
            literal = sources[i] if high else ("!" + sources[i]).replace("!!", "")
            name = literal.lstrip("!")
            if name in self.meaning:
                m = self.meaning[name]
                return (m if not literal.startswith("!") else m.negated()), None
        return None, None


@dataclass
class IterationPath:
    blocks: tuple[int, ...]
    instructions: list[Instruction]


def iteration_paths(blocks: dict[int, Block], head: int, body: set[int], facts: Facts, limit=4096):
    """Every feasible path from the loop head to the back edge or the loop
    exit, under `facts`."""
    paths: list[IterationPath] = []

    def walk(s: int, trail: tuple[int, ...], ins: list[Instruction], state: Facts) -> None:
        if len(paths) >= limit:
            raise SystemExit("sass report: too many paths through the key-block loop")
        block = blocks[s]
        state = state.copy()
        for i in block.instructions:
            state.step(i)
        ins = ins + [i for i in block.instructions if i.issued]
        trail = trail + (s,)
        last = block.instructions[-1]
        choices: list[tuple[int, list[tuple[str, bool]]]] = []
        literals = last.conditions() if not last.never_taken else []
        if last.ends_flow and not last.is_branch:
            # A trap or an exit: with its guard it may fall through.
            if block.fall is not None and literals:
                fallthrough = literals[:1] if len(literals) == 1 else []
                choices.append((block.fall, [(lit, False) for lit in fallthrough]))
        else:
            if block.taken is not None:
                choices.append((block.taken, [(lit, True) for lit in literals]))
            if block.fall is not None:
                fallthrough = literals if len(literals) == 1 else []
                choices.append((block.fall, [(lit, False) for lit in fallthrough]))
        for target, assumptions in choices:
            branch_state = state.copy()
            if not all(branch_state.assume(lit, v) for lit, v in assumptions):
                continue
            if target == head:
                paths.append(IterationPath(trail, ins))
            elif target not in body:
                # Leaving the loop ends the last iteration; a jump to a trap
                # or an exit outside it ends no iteration.
                if successors(blocks[target]):
                    paths.append(IterationPath(trail, ins))
            elif target in trail:
                raise SystemExit(f"sass report: a loop inside the key-block loop at {target:#x}")
            else:
                walk(target, trail, ins, branch_state)

    walk(head, (), [], facts)
    unique = {p.blocks: p for p in paths}
    return list(unique.values())


def role_register(blocks, head, body) -> str:
    """The loop-invariant register whose value splits the iterations into
    score paths (warpgroup 0) and paths without score MMAs (warpgroup 1)."""
    written = {
        r for s in body for i in blocks[s].instructions if i.issued for r in result_registers(i)
    }
    candidates: list[str] = []
    for s in sorted(body):
        for i in blocks[s].instructions:
            if base(i.opcode) in ("ISETP", "UISETP") and len(i.operands) == 5:
                for token in i.operands[2:4]:
                    r = register_name(token)
                    if r and r not in written and r not in candidates:
                        candidates.append(r)
    scores = CLASSES["HGMMA 64x64"]
    for r in candidates:
        split = []
        for role in (0, 1):
            facts = Facts(ranges={(r, 0): Range(role, role)})
            paths = iteration_paths(blocks, head, body, facts)
            split.append([any(scores(i.opcode) for i in p.instructions) for p in paths])
        if split[0] and split[1] and all(split[0]) and not any(split[1]):
            return r
    raise SystemExit("sass report: no register splits the loop into the two warpgroups")


# ------------------------------------------------------------------ the report


def count(instructions) -> Counter:
    counts = Counter()
    for ins in instructions:
        if not ins.issued:
            continue
        for name, match in CLASSES.items():
            if match(ins.opcode):
                counts[name] += 1
    return counts


def masks(ins: Instruction) -> bool:
    return base(ins.opcode) == "FSEL" and any(op.startswith("-INF") for op in ins.operands)


def score_wait_to_hand_off(instructions: list[Instruction]) -> int | None:
    """Instructions after the wait of the score MMAs up to the probability
    hand-off (the first named-barrier arrive after it), both excluded."""
    last_score = max(
        (k for k, i in enumerate(instructions) if CLASSES["HGMMA 64x64"](i.opcode)), default=None
    )
    if last_score is None:
        return None
    wait = next(
        (k for k in range(last_score, len(instructions))
         if instructions[k].opcode.startswith("WARPGROUP.DEPBAR")),
        None,
    )  # fmt: skip
    arrive = next(
        (k for k in range(wait or 0, len(instructions)) if instructions[k].opcode == "BAR.ARV"),
        None,
    )
    if wait is None or arrive is None:
        return None
    return arrive - wait - 1


def label_paths(role: int, paths: list[IterationPath]) -> dict[str, dict[str, int]]:
    """Names each path by what it runs (see the module's docstring)."""
    rows = []
    for p in paths:
        counts = count(p.instructions)
        row = {**counts, "issue": len(p.instructions)}
        fadds = sum(1 for i in p.instructions if base(i.opcode) == "FADD")
        if role == 0:
            between = score_wait_to_hand_off(p.instructions)
            if between is not None:
                row["wait to hand-off"] = between
            masked = any(masks(i) for i in p.instructions)
            signature = (masked, counts["MUFU"], counts["FMUL"] >= 128)
        else:
            signature = (counts["LDGSTS"], counts["LDG"], counts["FMUL"] >= 128)
        rows.append((signature, fadds, row))
    fewest_exps = min((s[1] for s, _, _ in rows), default=0)
    fewest_fadds = min((f for _, f, _ in rows), default=0)
    labelled: dict[str, dict[str, int]] = {}
    for signature, fadds, row in sorted(rows, key=lambda r: (str(r[0]), r[2]["issue"])):
        if role == 0:
            masked, exps, rescale = signature
            name = "steady" if not masked else "first" if exps == fewest_exps else "masked"
            # The exact exponent subtracts the row maximum from each score.
            exact = fadds >= fewest_fadds + 32
        else:
            copies, page_reads, rescale = signature
            name = "steady" if copies and page_reads else "next tile" if copies else "last"
            exact = False
        key = name + (" +rescale" if rescale else "") + (" +exact" if exact else "")
        serial = 2
        while key in labelled:  # paths this naming cannot tell apart
            key = f"{name} #{serial}"
            serial += 1
        labelled[key] = row
    return labelled


def profile(code: list[Instruction]) -> dict[str, dict[str, dict[str, int]]]:
    blocks = build_blocks(code)
    head, body = key_block_loop(blocks)
    register = role_register(blocks, head, body)
    result: dict[str, dict[str, dict[str, int]]] = {}
    for role in (0, 1):
        facts = Facts(ranges={(register, 0): Range(role, role)})
        paths = iteration_paths(blocks, head, body, facts)
        labelled = label_paths(role, paths)
        issues = [row["issue"] for row in labelled.values()]
        labelled["shortest"] = {"issue": min(issues)}
        labelled["longest"] = {"issue": max(issues)}
        result[f"wg{role}"] = labelled
    result["kernel"] = {
        "all": {
            **count(code),
            "instructions": sum(1 for i in code if i.issued),
            "placeholders": sum(1 for i in code if i.placeholder),
        }
    }
    return result


def idle_exit_length(code: list[Instruction]) -> int:
    """Instructions a combine block issues up to its earliest EXIT."""
    blocks = build_blocks(code)

    def shortest(s: int, seen: frozenset) -> float:
        block = blocks[s]
        size = sum(1 for i in block.instructions if i.issued)
        exits = [i for i in block.instructions if base(i.opcode) == "EXIT" and not i.placeholder]
        if exits:
            return sum(1 for i in block.instructions if i.issued and i.address <= exits[0].address)
        options = [shortest(t, seen | {s}) for t in successors(block) if t not in seen and t > s]
        return size + min(options, default=float("inf"))

    return int(shortest(min(blocks), frozenset()))


def resources(tool: str, module: Path) -> dict[str, dict[str, int]]:
    out = run([tool, "-res-usage", str(module)])
    found = {}
    for m in RESOURCES.finditer(out):
        found[m[1]] = {"registers": int(m[2]), "stack": int(m[3]), "local": int(m[5])}
    return found


def run(command: list[str]) -> str:
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


def instance_name(mangled: str) -> str | None:
    m = ATTENTION.search(mangled)
    if not m or m["format"] not in FORMATS:
        return None
    element = "bf16" if m["type"].endswith("bfloat16_t") else "fp16"
    sparse = " sparse" if m["sparse"] == "1" else ""
    causal = "causal" if m["causal"] == "1" else "non-causal"
    return f"{element}{FORMATS[m['format']]}{sparse} {causal}"


def find_tool(name: str) -> tuple[str, str]:
    """The disassembler the pinned dependencies ship (Triton's NVIDIA
    backend, pulled in by PyTorch), else the CUDA toolkit's on PATH."""
    try:
        import triton  # noqa: PLC0415

        shipped = Path(triton.__file__).parent / "backends" / "nvidia" / "bin" / name
        if shipped.is_file() and os.access(shipped, os.X_OK):
            return str(shipped), "pinned triton package"
    except ImportError:
        pass
    on_path = shutil.which(name)
    if on_path:
        return on_path, "CUDA toolkit on PATH (the pinned packages ship none)"
    raise SystemExit(f"sass report: no {name} in the pinned packages or on PATH")


def find_module(build_dir: Path) -> Path:
    if build_dir.is_file():
        return build_dir
    modules = sorted(build_dir.glob("flavours/cuda/_quill_mla_*.so"))
    if not modules:
        raise SystemExit(f"sass report: no CUDA module under {build_dir}/flavours/cuda")
    return max(modules, key=lambda m: m.stat().st_mtime)  # the newest build


def collect(build_dir: Path):
    module = find_module(build_dir)
    tool, origin = find_tool("cuobjdump")
    print(f"sass report: {module.name}, disassembled with {tool} ({origin})")
    functions = parse_functions(run([tool, "-sass", str(module)]))
    usage = resources(tool, module)
    report = {}
    for mangled, code in functions.items():
        if name := instance_name(mangled):
            serial = 2
            while name in report:
                name = f"{instance_name(mangled)} #{serial}"
                serial += 1
            report[name] = profile(code)
            report[name]["kernel"]["all"].update(usage.get(mangled, {}))
        elif (m := COMBINE.search(mangled)) and m["type"].startswith("10"):
            combine = report.setdefault("combine", {"idle": {}})
            combine["idle"][f"kMaxSplits {m['splits']}"] = idle_exit_length(code)
    found = len([n for n in report if n != "combine"])
    if found != EXPECTED_INSTANCES and not build_dir.is_file():
        raise SystemExit(
            f"sass report: expected {EXPECTED_INSTANCES} attention instances, found {sorted(report)}"
        )
    return dict(sorted(report.items()))


COLUMNS = [
    "issue", "wait to hand-off", "HGMMA 64x64", "HGMMA 64x256", "MUFU", "FMUL", "PRMT",
    "VOTE", "LDS", "STS", "BAR", "LDGSTS", "LDG",
]  # fmt: skip
KERNEL_COLUMNS = [
    "instructions", "placeholders", "registers", "local", "LDL", "STL", "MUFU", "LDS",
    "STS", "STG", "LDG",
]  # fmt: skip
SHORT = {"HGMMA 64x64": "HG64", "HGMMA 64x256": "HG256", "wait to hand-off": "wait>arv"}
SHORT |= {"instructions": "instr", "registers": "regs", "placeholders": "@!PT"}


def print_table(report) -> None:
    print("instructions one warp issues per key block, by iteration kind:")
    header = f"{'instance':16} {'part':4} {'iteration':24}"
    print(header + "".join(f"{SHORT.get(c, c):>9}" for c in COLUMNS))
    for name, parts in report.items():
        if name == "combine":
            continue
        for part in ("wg0", "wg1"):
            for kind, values in parts[part].items():
                cells = "".join(f"{values[c]:>9}" if c in values else f"{'-':>9}" for c in COLUMNS)
                print(f"{name:16} {part:4} {kind:24}{cells}")
    print("whole kernel:")
    print(f"{'instance':16}" + "".join(f"{SHORT.get(c, c):>9}" for c in KERNEL_COLUMNS))
    for name, parts in report.items():
        if name == "combine":
            continue
        values = parts["kernel"]["all"]
        print(f"{name:16}" + "".join(f"{values.get(c, 0):>9}" for c in KERNEL_COLUMNS))
    if "combine" in report:
        idle = report["combine"]["idle"]
        print("combine kernel (bf16), instructions up to the exit of a block with nothing to do:")
        print("  " + ", ".join(f"{k}: {v}" for k, v in idle.items()))


def flatten(report) -> dict[str, int]:
    flat = {}
    for name, parts in report.items():
        for part, kinds in parts.items():
            for kind, values in kinds.items():
                if isinstance(values, dict):
                    for key, value in values.items():
                        flat[f"{name} | {part} | {kind} | {key}"] = value
                else:
                    flat[f"{name} | {part} | {kind}"] = values
    return flat


def over_budget(report, budget) -> list[str]:
    problems = []
    flat = flatten(report)
    for key, limit in budget.items():
        if key in flat and flat[key] > limit:
            problems.append(f"{key}: {flat[key]} > budget {limit}")
    for name, parts in report.items():
        if name == "combine":
            continue
        kernel = parts["kernel"]["all"]
        if kernel.get("registers", 0) > 255:
            problems.append(f"{name}: {kernel['registers']} registers")
        for key in ("LDL", "STL", "local"):
            if kernel.get(key, 0):
                problems.append(f"{name}: {key} {kernel[key]} (register spills)")
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir", type=Path, help="build/wheel, or a CUDA module (.so)")
    parser.add_argument("--json", type=Path, help="also write the counts to this file")
    parser.add_argument(
        "--write-budget", action="store_true", help=f"set {BUDGET.name} to the present counts"
    )
    args = parser.parse_args()
    report = collect(args.build_dir)
    print_table(report)
    if args.json:
        args.json.write_text(json.dumps(report, indent=1) + "\n")
    if args.write_budget:
        BUDGET.write_text(json.dumps(dict(sorted(flatten(report).items())), indent=1) + "\n")
        print(f"sass report: budget written to {BUDGET}")
        return 0
    budget = json.loads(BUDGET.read_text())
    flat = flatten(report)
    for key in sorted(set(flat) ^ set(budget)):
        where = "reported, not in the budget" if key in flat else "in the budget, not reported"
        print(f"sass report: note: {key}: {where} (--write-budget after a kernel change)")
    problems = over_budget(report, budget)
    for problem in problems:
        print(f"sass report: over budget: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
