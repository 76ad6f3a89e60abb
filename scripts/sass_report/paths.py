"""Every feasible path through one iteration of the key-block loop, and the
register that tells the two warpgroups' paths apart."""

from __future__ import annotations

from dataclasses import dataclass

from .facts import Facts, Range, register_name, result_registers
from .flow import Block, successors
from .sass import CLASSES, Instruction, base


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
