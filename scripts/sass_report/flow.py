"""Basic blocks, dominators and natural loops of one function's SASS, and
the key-block loop among them."""

from __future__ import annotations

from dataclasses import dataclass, field

from .sass import CLASSES, Instruction


@dataclass
class Block:
    start: int
    instructions: list[Instruction] = field(default_factory=list)
    taken: int | None = None  # branch target when the last instruction branches
    fall: int | None = None  # next block when the flow can go on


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
