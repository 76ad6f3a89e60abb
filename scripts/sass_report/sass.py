"""cuobjdump's SASS text as instructions, and the classes of instructions
the report counts."""

from __future__ import annotations

import re
from dataclasses import dataclass, replace

FUNCTION = re.compile(r"^\s*Function : (\S+)")
INSTRUCTION = re.compile(r"/\*([0-9a-f]{4,})\*/\s+(@!?U?P\w+\s+)?([A-Z][\w.]*)\s*([^;]*);")
PREDICATE = re.compile(r"^!?U?P[0-6T]$")
# The line after an instruction: the second 64-bit word of its encoding.
SECOND_WORD = re.compile(r"^\s*/\*\s*(0x[0-9a-f]{16})\s*\*/\s*$")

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


# No scoreboard: the barrier index field's value when an instruction sets none.
NO_BARRIER = 7


@dataclass(frozen=True)
class Control:
    """The scheduling the compiler encodes in each instruction (Volta and
    later): the high 23 bits of the second 64-bit word of the 128-bit
    instruction, from bit 41 (bit 105 of the instruction) up:

        bits 41-44  stall: clocks before the warp's next instruction may issue
        bit  45     yield
        bits 46-48  write barrier: the scoreboard released when the result
                    is written (variable-latency results), 7 for none
        bits 49-51  read barrier: the scoreboard released when the sources
                    are read (stores, copies), 7 for none
        bits 52-57  wait mask: scoreboards that must be released before
                    this instruction issues
        bits 58-61  operand reuse flags

    Checked against the sm_90a build: every instruction that reads a
    variable-latency result (an LDS's, a MUFU's, a SHFL's) waits on the
    scoreboard its producer writes, LDGDEPBAR sets scoreboard 0, which
    `DEPBAR.LE SB0, n` counts, and the stalls of warpgroup 0's steady path
    add up to the clocks ptxas schedules for it."""

    stall: int
    yield_flag: bool
    write_barrier: int | None
    read_barrier: int | None
    wait: frozenset[int]
    reuse: int

    @classmethod
    def decode(cls, word: int) -> Control:
        """The control fields of an instruction's second 64-bit word."""
        bits = word >> 41
        write, read = (bits >> 5) & 7, (bits >> 8) & 7
        return cls(
            stall=bits & 15,
            yield_flag=bool(bits >> 4 & 1),
            write_barrier=None if write == NO_BARRIER else write,
            read_barrier=None if read == NO_BARRIER else read,
            wait=frozenset(k for k in range(6) if bits >> (11 + k) & 1),
            reuse=(bits >> 17) & 15,
        )

    def encode(self) -> int:
        """The second word's control bits (the rest of the word zero)."""
        bits = self.stall | int(self.yield_flag) << 4
        bits |= (NO_BARRIER if self.write_barrier is None else self.write_barrier) << 5
        bits |= (NO_BARRIER if self.read_barrier is None else self.read_barrier) << 8
        bits |= sum(1 << (11 + k) for k in self.wait) | self.reuse << 17
        return bits << 41


@dataclass(frozen=True)
class Instruction:
    address: int
    guard: str  # "", "@P0", "@!UP1", "@!PT", ...
    opcode: str
    operands: tuple[str, ...]
    # From the encoding's second word; None when the listing has none.
    control: Control | None = None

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
    """Each function's instructions, with the control bits of the encoding's
    second word when the listing prints it (cuobjdump does, on the line
    after the instruction)."""
    functions: dict[str, list[Instruction]] = {}
    current: list[Instruction] | None = None
    for line in sass.splitlines():
        if m := FUNCTION.match(line):
            current = functions.setdefault(m[1], [])
        elif current is not None and (m := INSTRUCTION.search(line)):
            guard = (m[2] or "").strip()
            current.append(Instruction(int(m[1], 16), guard, m[3], split_operands(m[4])))
        elif current and current[-1].control is None and (m := SECOND_WORD.match(line)):
            current[-1] = replace(current[-1], control=Control.decode(int(m[1], 16)))
    return functions
