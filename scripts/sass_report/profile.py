"""Counts per iteration kind and per kernel: the profile of one function."""

from __future__ import annotations

from collections import Counter

from .facts import Facts, Range, result_registers
from .flow import build_blocks, holds, key_block_loop, natural_loops, successors
from .paths import IterationPath, iteration_paths, role_register
from .sass import CLASSES, Instruction, base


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
    # The wait for every batch (the scores may be waited for behind an
    # earlier batch, with a wait that leaves them pending first).
    wait = next(
        (k for k in range(last_score, len(instructions))
         if instructions[k].opcode.startswith("WARPGROUP.DEPBAR")
         and instructions[k].operands[-1:] == ("0x0",)),
        None,
    )  # fmt: skip
    arrive = next(
        (k for k in range(wait or 0, len(instructions)) if instructions[k].opcode == "BAR.ARV"),
        None,
    )
    if wait is None or arrive is None:
        return None
    return arrive - wait - 1


def tile_loads(instructions) -> int:
    """Global loads of key-tile bytes: asynchronous copies, and loads wider
    than 32 bits (the fp8 producers load their codes into registers)."""
    return sum(
        1
        for i in instructions
        if base(i.opcode) == "LDGSTS"
        or (base(i.opcode) == "LDG" and any(w in i.opcode.split(".") for w in ("64", "128")))
    )


def page_reads(instructions) -> int:
    """32-bit global loads: the block table's page numbers, or the index
    list's slots."""
    return sum(
        1
        for i in instructions
        if base(i.opcode) == "LDG" and not any(w in i.opcode.split(".") for w in ("64", "128"))
    )


def output_accumulators(instructions: list[Instruction]) -> set[str]:
    """The registers of the output: the value MMAs' accumulators."""
    values = CLASSES["HGMMA 64x256"]
    return {r for i in instructions if values(i.opcode) for r in result_registers(i)}


def rescales(instructions: list[Instruction]) -> bool:
    """Whether the path multiplies the output: 128 FMULs (a thread's half of
    the 64x512 output) into the value MMAs' accumulators. Other multiplies
    (the grouped fp8 producer's group scales, the probabilities' row
    factors) write registers of their own and do not count."""
    output = output_accumulators(instructions)
    into_output = sum(
        1 for i in instructions if base(i.opcode) == "FMUL" and set(result_registers(i)) & output
    )
    return into_output >= 128


def publishes_before_receipt(instructions: list[Instruction]) -> bool:
    """Whether a producer path publishes a tile (a barrier arrival) before it
    receives the first part of the probabilities (its first barrier wait on
    a fixed id): the first block of a piece publishes the piece's first
    tile there, behind the second tile's copies."""
    for i in instructions:
        if i.opcode == "BAR.ARV":
            return True
        if i.opcode.startswith("BAR.SYNC") and i.operands and i.operands[0].startswith("0x"):
            return False
    return False


def name_paths(
    role: int, paths: list[IterationPath]
) -> list[tuple[str, dict[str, int], IterationPath]]:
    """Names each path by what it runs (see the package's docstring)."""
    rows = []
    for p in paths:
        counts = count(p.instructions)
        row = {**counts, "issue": len(p.instructions)}
        fadds = sum(1 for i in p.instructions if base(i.opcode) == "FADD")
        rescale = rescales(p.instructions)
        if role == 0:
            between = score_wait_to_hand_off(p.instructions)
            if between is not None:
                row["wait to hand-off"] = between
            masked = any(masks(i) for i in p.instructions)
            signature = (masked, counts["MUFU"], rescale)
        else:
            signature = (
                tile_loads(p.instructions),
                page_reads(p.instructions),
                rescale,
                publishes_before_receipt(p.instructions),
            )
        rows.append((signature, fadds, row, p))
    fewest_exps = min((s[1] for s, _, _, _ in rows), default=0)
    fewest_fadds = min((f for _, f, _, _ in rows), default=0)
    named: list[tuple[str, dict[str, int], IterationPath]] = []
    for signature, fadds, row, path in sorted(rows, key=lambda r: (str(r[0]), r[2]["issue"])):
        first_tile = False
        if role == 0:
            masked, exps, rescale = signature
            name = "steady" if not masked else "first" if exps == fewest_exps else "masked"
            # The exact exponent subtracts the row maximum from each score.
            exact = fadds >= fewest_fadds + 32
        else:
            copies, pages, rescale, first_tile = signature
            name = "steady" if copies and pages else "next tile" if copies else "last"
            exact = False
        key = (
            name
            + (" +first tile" if first_tile else "")
            + (" +rescale" if rescale else "")
            + (" +exact" if exact else "")
        )
        serial, unique = 2, key
        taken = {n for n, _, _ in named}
        while unique in taken:  # paths this naming cannot tell apart
            unique = f"{key} #{serial}"
            serial += 1
        named.append((unique, row, path))
    return named


def label_paths(role: int, paths: list[IterationPath]) -> dict[str, dict[str, int]]:
    return {name: row for name, row, _ in name_paths(role, paths)}


def role_loops(blocks) -> list[tuple[int, set[int], Facts]]:
    """Each warpgroup's key-block loop (head, body) and what its paths start
    from. When each warpgroup runs a loop of its own, warpgroup 0's is the
    key-block loop and warpgroup 1's the innermost loop that holds value MMAs
    and no score MMAs; when they share one, its role register is fixed to each
    warpgroup's index in turn."""
    head, body = key_block_loop(blocks)
    scores, values = CLASSES["HGMMA 64x64"], CLASSES["HGMMA 64x256"]
    own = [
        (h, b)
        for h, b in natural_loops(blocks, min(blocks)).items()
        if holds(blocks, b, values) and not holds(blocks, b, scores)
    ]
    if own:
        head1, body1 = min(own, key=lambda loop: len(loop[1]))
        return [(head, body, Facts()), (head1, body1, Facts())]
    register = role_register(blocks, head, body)
    return [(head, body, Facts(ranges={(register, 0): Range(role, role)})) for role in (0, 1)]


def role_paths(code: list[Instruction]) -> dict[int, list[IterationPath]]:
    """Every iteration path of each warpgroup's key-block loop."""
    blocks = build_blocks(code)
    return {
        role: iteration_paths(blocks, head, body, facts)
        for role, (head, body, facts) in enumerate(role_loops(blocks))
    }


def steady_paths(
    code: list[Instruction], rescale: bool = False
) -> tuple[list[Instruction], list[Instruction]] | None:
    """The instructions of the common key block: warpgroup 0's shortest
    steady path without the exact exponent, warpgroup 1's longest steady
    path (it copies the next tile and reads the page after it); with
    `rescale`, the paths that multiply the output accumulators, or None when
    the kernel has no such steady path of its own (it rescales every
    block)."""
    paths = role_paths(code)

    def steady(name: str) -> bool:
        return (
            name.startswith("steady")
            and ("+rescale" in name) == rescale
            and "+first tile" not in name
        )

    consumer = [
        (row["issue"], p) for n, row, p in name_paths(0, paths[0])
        if steady(n) and "+exact" not in n
    ]  # fmt: skip
    producer = [(row["issue"], p) for n, row, p in name_paths(1, paths[1]) if steady(n)]
    if not consumer or not producer:
        if rescale:
            return None
        # Every steady block rescales.
        return steady_paths(code, rescale=True)
    return (
        min(consumer, key=lambda c: c[0])[1].instructions,
        max(producer, key=lambda c: c[0])[1].instructions,
    )


def profile(code: list[Instruction]) -> dict[str, dict[str, dict[str, int]]]:
    result: dict[str, dict[str, dict[str, int]]] = {}
    for role, paths in role_paths(code).items():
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
