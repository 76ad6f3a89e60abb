"""What a path through the loop knows about predicates and register values:
comparisons with constants, remembered per version of a register."""

from __future__ import annotations

import re
from dataclasses import dataclass, field

from .sass import PREDICATE, Instruction, base

REGISTER = re.compile(r"^(U?R)(\d+|Z)(?:\.\w+)*$")
IMMEDIATE = re.compile(r"^-?0x[0-9a-f]+$|^-?\d+$")
# Opcodes that write no register named by their first operand.
NO_REGISTER_RESULT = {
    "ST", "STS", "STG", "STL", "STSM", "RED", "REDG", "BAR", "BRA", "BRX", "JMP", "EXIT",
    "BPT", "BSSY", "BSYNC", "WARPSYNC", "MEMBAR", "FENCE", "LDGSTS", "LDGDEPBAR", "DEPBAR",
    "WARPGROUP", "NOP", "CALL", "RET", "ERRBAR", "CCTL", "YIELD",
}  # fmt: skip
COMPARES = {"ISETP", "UISETP", "FSETP", "DSETP", "HSETP2", "PSETP", "FCHK"}
MIRROR = {"EQ": "EQ", "NE": "NE", "LT": "GT", "LE": "GE", "GT": "LT", "GE": "LE"}
NEGATE = {"EQ": "NE", "NE": "EQ", "LT": "GE", "LE": "GT", "GT": "LE", "GE": "LT"}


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
