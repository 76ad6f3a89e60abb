"""cuobjdump's SASS text as instructions, and the classes of instructions
the report counts."""

from __future__ import annotations

import re
from dataclasses import dataclass

FUNCTION = re.compile(r"^\s*Function : (\S+)")
INSTRUCTION = re.compile(r"/\*([0-9a-f]{4,})\*/\s+(@!?U?P\w+\s+)?([A-Z][\w.]*)\s*([^;]*);")
PREDICATE = re.compile(r"^!?U?P[0-6T]$")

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
