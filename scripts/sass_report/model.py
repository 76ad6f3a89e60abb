"""The performance model, computed from the counts of one instance's key-block
loop: per-resource floors of one 64-token key block on one multiprocessor, a
critical-path estimate of the block from its own instruction segments and
named latency assumptions (low / mid / high), and predictions of whole decode
steps on an H100 SXM.

Every hardware figure is a named constant below with its source; figures no
document settles are `Assumption`s with three values, and the benchmarks of
tests/cuda/model_benchmarks.cu measure the unknown ones on a GPU."""

from __future__ import annotations

import math
import re
from dataclasses import dataclass, field

from .facts import result_registers
from .sass import Instruction, base

# ----------------------------------------------------------- the hardware


@dataclass(frozen=True)
class Constant:
    name: str
    value: float
    unit: str
    source: str


@dataclass(frozen=True)
class Assumption:
    name: str
    low: float
    mid: float
    high: float
    unit: str
    source: str

    def at(self, level: str) -> float:
        return {"low": self.low, "mid": self.mid, "high": self.high}[level]


LEVELS = ("low", "mid", "high")

MULTIPROCESSORS = Constant("multiprocessors", 132, "", "H100 SXM datasheet")
HBM_BYTES_PER_S = Constant("HBM bandwidth", 3.35e12, "B/s", "H100 SXM datasheet")
CLOCKS_HZ = (1.98e9, 1.83e9)  # boost; the datasheet's clock for its tensor-core figure
TENSOR_FLOP_PER_CLOCK = Constant(
    "dense bf16/fp16 tensor-core rate",
    4096,
    "FLOP/clock/SM",
    "989.4 TFLOPS (H100 SXM datasheet, dense) / 132 SMs / 1.83 GHz",
)
SHARED_BYTES_PER_CLOCK = Constant(
    "shared-memory port",
    128,
    "B/clock/SM",
    "32 banks x 4 B (CUDA C++ Programming Guide, shared memory); MMA operand reads, "
    "cp.async landings and LDS/STS share it",
)
ISSUE_PER_CLOCK = Constant(
    "issue",
    1,
    "warp instruction/clock/sub-partition",
    "Hopper whitepaper: four sub-partitions of one scheduler each",
)
MUFU_CLOCKS = Constant(
    "MUFU.EX2",
    8,
    "clocks/warp instruction/sub-partition",
    "16 results/clock/SM (CUDA C++ Programming Guide, arithmetic throughput, cc 9.0)",
)
ALU_LATENCY = Constant(
    "dependent FP32/INT issue",
    4,
    "clocks",
    "published microbenchmarks of Volta to Hopper: 4 clocks from issue to a dependent issue",
)
WARPS_PER_WARPGROUP = 4
LANES = 32
# A thread of an m64nNk16 accumulator fragment holds elements of two rows;
# a row's elements spread over the four lanes of a quad.
ROWS_PER_THREAD = 2

HGMMA_RATE = Assumption(
    "chained HGMMA 64x64x16 rate",
    1.0,
    0.9,
    0.8,
    "x peak",
    "unknown: 36 dependent MMAs on one accumulator; benchmark hgmma_chain",
)
HGMMA_LATENCY = Assumption(
    "HGMMA drain",
    30,
    60,
    120,
    "clocks",
    "unknown: from the last MMA of a chain to its wait's return",
)
LANDING_OVERLAP = Assumption(
    "next tile's writes in the score phase",
    0.0,
    0.5,
    1.0,
    "share",
    "the producer's copies land (or its stores write) while the score MMAs read the port: "
    "none / half / all of them",
)
SHUFFLE_LATENCY = Assumption(
    "SHFL.BFLY latency",
    20,
    30,
    40,
    "clocks",
    "published microbenchmarks of Volta to Hopper: about 20-30 clocks",
)
MUFU_LATENCY = Assumption(
    "MUFU.EX2 latency", 15, 20, 30, "clocks", "published microbenchmarks: about 15-25 clocks"
)
F2FP_CLOCKS = Assumption(
    "F2FP conversion",
    2,
    4,
    8,
    "clocks/warp instruction",
    "unknown: 64 conversions/clock/SM (the guide's 32-bit to 16-bit rate) to 16 (MUFU's); "
    "benchmark f2fp_rate",
)
BARRIER_LATENCY = Assumption(
    "named barrier", 20, 40, 80, "clocks", "unknown: from the last arrival to the release"
)
SHARED_LOAD_LATENCY = Assumption(
    "LDS latency", 23, 30, 40, "clocks", "published microbenchmarks: about 23-30 clocks"
)
L2_ROUND_TRIP = Assumption(
    "L2 round trip",
    200,
    270,
    350,
    "clocks",
    "published microbenchmarks of Hopper: about 260 clocks for an L2 hit; benchmark l2_round_trip",
)
RESCALE_SHARE = Assumption(
    "steady key blocks that rescale",
    0.0,
    0.05,
    0.25,
    "share",
    "assumed: a row keeps its maximum until a block raises it 2^8 past it "
    "(kRescaleThreshold), which a long sequence does in its first blocks and seldom after",
)
HBM_EFFICIENCY = Assumption(
    "reachable HBM bandwidth",
    1.0,
    0.9,
    0.8,
    "x peak",
    "assumed: streaming reads reach 80-100 %; benchmark hbm_stream",
)
PIECE_OVERHEAD = Assumption(
    "piece start and epilogue",
    2.0,
    3.0,
    4.0,
    "us",
    "assumed: the query tile with the first key tile, then the output's store, each "
    "a dependent memory round trip of about 1 us",
)
COMBINE_GAP = Assumption(
    "combine launch and idle wave",
    2.0,
    3.0,
    5.0,
    "us",
    "assumed: the combine starts about 2 us after the attention kernel ends",
)
ASSUMPTIONS = (
    HGMMA_RATE,
    HGMMA_LATENCY,
    LANDING_OVERLAP,
    SHUFFLE_LATENCY,
    MUFU_LATENCY,
    F2FP_CLOCKS,
    BARRIER_LATENCY,
    SHARED_LOAD_LATENCY,
    L2_ROUND_TRIP,
    RESCALE_SHARE,
    HBM_EFFICIENCY,
    PIECE_OVERHEAD,
    COMBINE_GAP,
)
CONSTANTS = (
    MULTIPROCESSORS,
    HBM_BYTES_PER_S,
    TENSOR_FLOP_PER_CLOCK,
    SHARED_BYTES_PER_CLOCK,
    ISSUE_PER_CLOCK,
    MUFU_CLOCKS,
    ALU_LATENCY,
)

# ------------------------------------------------- what the SASS says


def mma_shape(opcode: str) -> tuple[int, int, int] | None:
    """(m, n, k) of an HGMMA opcode."""
    if not opcode.startswith("HGMMA."):
        return None
    m, n, k = opcode.split(".")[1].split("x")
    return int(m), int(n), int(k)


def element_bytes(opcode: str) -> int:
    return 1 if ".E4M3" in opcode or ".E5M2" in opcode else 2


def mma_clocks(opcode: str) -> float:
    """Tensor-core clocks of one warpgroup MMA at the peak rate."""
    m, n, k = mma_shape(opcode)
    return 2 * m * n * k / TENSOR_FLOP_PER_CLOCK.value


def mma_shared_bytes(ins: Instruction) -> int:
    """Operand bytes one warpgroup MMA reads from shared memory: B always, A
    when it comes from a descriptor too (SS) rather than registers (RS)."""
    m, n, k = mma_shape(ins.opcode)
    size = element_bytes(ins.opcode)
    a_from_shared = len(ins.operands) > 1 and ins.operands[1].startswith("gdesc")
    return (n * k + (m * k if a_from_shared else 0)) * size


def lane_bytes(opcode: str) -> int:
    """Bytes one lane moves with a load or store (LDSM/STSM: per matrix)."""
    parts = opcode.split(".")
    for width, size in (("128", 16), ("64", 8), ("U16", 2), ("S16", 2), ("U8", 1), ("S8", 1)):
        if width in parts:
            return size
    if base(opcode) in ("LDSM", "STSM"):
        matrices = next((int(p[1:]) for p in parts if p in ("x1", "x2", "x4", "X1", "X2", "X4")), 1)
        return 4 * matrices
    return 4


def is_tile_load(ins: Instruction) -> bool:
    """A global load of key-tile bytes: asynchronous copies, and loads wider
    than the 32-bit page and index reads."""
    name = base(ins.opcode)
    return name == "LDGSTS" or (name == "LDG" and lane_bytes(ins.opcode) >= 8)


def is_shared_access(ins: Instruction) -> bool:
    """LDS/STS and the producer's generic stores (the loop's only generic
    stores write the converted tile to shared memory)."""
    return base(ins.opcode) in ("LDS", "LDSM", "STS", "STSM", "ST")


def is_conversion(ins: Instruction) -> bool:
    return base(ins.opcode) == "F2FP"


REGISTER_TOKEN = re.compile(r"\bU?R\d+\b")


def source_registers(ins: Instruction) -> set[str]:
    """Registers an instruction reads (addresses included)."""
    writes = bool(result_registers(ins))
    operands = ins.operands[1:] if writes else ins.operands
    return {r for op in operands for r in REGISTER_TOKEN.findall(op)}


def load_rounds(instructions: list[Instruction]) -> int:
    """Waits of a path on its own tile loads: an instruction that reads what
    a load before it writes waits for it, and for every load issued before
    it, so the loads up to it are one round."""
    pending: set[str] = set()
    rounds = 0
    for ins in instructions:
        if pending and source_registers(ins) & pending:
            rounds += 1
            pending.clear()
        if base(ins.opcode) == "LDG" and is_tile_load(ins):
            pending |= set(result_registers(ins))
    return rounds


def timing(ins: Instruction, level: str) -> tuple[str, float, float]:
    """(pipe, clocks the pipe stays busy, clocks until the result is ready)."""
    name = base(ins.opcode)
    if name == "MUFU":
        return "mufu", MUFU_CLOCKS.value, MUFU_LATENCY.at(level)
    if name == "SHFL":
        return "shfl", 1, SHUFFLE_LATENCY.at(level)
    if name == "F2FP":
        clocks = F2FP_CLOCKS.at(level)
        return "f2fp", clocks, ALU_LATENCY.value + clocks - 1
    if name in ("LDS", "LDSM"):
        return "lsu", 1, SHARED_LOAD_LATENCY.at(level)
    return "alu", 1, ALU_LATENCY.value


def in_order_clocks(instructions: list[Instruction], level: str) -> float:
    """Clocks one warp takes for `instructions` alone on its sub-partition:
    one issue per clock, in order, each waiting for its sources and for its
    pipe; until the last result is ready."""
    ready: dict[str, float] = {}
    free: dict[str, float] = {}
    clock = 0.0
    for ins in instructions:
        pipe, busy, latency = timing(ins, level)
        start = max(
            [clock, free.get(pipe, 0.0)] + [ready.get(r, 0.0) for r in source_registers(ins)]
        )
        free[pipe] = start + busy
        for r in result_registers(ins):
            ready[r] = start + latency
        clock = start + 1 / ISSUE_PER_CLOCK.value
    return max([clock, *ready.values()])


@dataclass(frozen=True)
class Segments:
    """Warpgroup 0's key block cut at its synchronisation points (issue
    slots of each part) with what each part holds. The probabilities leave
    in parts, each a hand-off (a barrier arrival) with value MMAs behind it;
    `parts_code` runs from the first hand-off to the last, and
    `late_value_mmas[k]` are those issued after hand-off k + 1."""

    head: int  # up to the first score MMA (the block barrier among them)
    scores: int  # the score MMAs and their wait
    softmax: int  # after the wait up to the first hand-off
    values: int  # the first hand-off, the value MMAs and their wait
    tail: int  # up to the back edge
    head_code: list[Instruction] = field(default_factory=list)
    softmax_code: list[Instruction] = field(default_factory=list)
    parts_code: list[Instruction] = field(default_factory=list)
    values_code: list[Instruction] = field(default_factory=list)  # the first hand-off on
    part_ends: list[int] = field(default_factory=list)  # later hand-offs' ends in parts_code
    tail_code: list[Instruction] = field(default_factory=list)
    score_mmas: list[Instruction] = field(default_factory=list)
    value_mmas: list[Instruction] = field(default_factory=list)
    late_value_mmas: list[list[Instruction]] = field(default_factory=list)
    hand_offs: int = 1
    shuffles: int = 0
    exponentials: int = 0
    conversions: int = 0


def segments(instructions: list[Instruction]) -> Segments:
    ops = [i.opcode for i in instructions]
    scores = [k for k, op in enumerate(ops) if op.startswith("HGMMA.64x64x16")]
    first, last = scores[0], scores[-1]
    wait = next(k for k in range(last, len(ops)) if ops[k].startswith("WARPGROUP.DEPBAR"))
    arrive = next(k for k in range(wait, len(ops)) if ops[k] == "BAR.ARV")
    values = [k for k in range(arrive, len(ops)) if ops[k].startswith("HGMMA.64x256x16")]
    value_wait = next(
        k for k in range(values[-1], len(ops)) if ops[k].startswith("WARPGROUP.DEPBAR")
    )
    hand_offs = [k for k in range(arrive, value_wait) if ops[k] == "BAR.ARV"]
    softmax = instructions[wait + 1 : arrive]
    return Segments(
        head=first,
        scores=wait - first + 1,
        softmax=len(softmax),
        values=value_wait - arrive + 1,
        tail=len(ops) - value_wait - 1,
        head_code=instructions[:first],
        softmax_code=softmax,
        parts_code=instructions[arrive + 1 : hand_offs[-1] + 1],
        values_code=instructions[arrive + 1 : value_wait + 1],
        part_ends=[h - arrive for h in hand_offs[1:]],
        tail_code=instructions[value_wait + 1 :],
        score_mmas=[instructions[k] for k in scores],
        value_mmas=[instructions[k] for k in values],
        late_value_mmas=[[instructions[k] for k in values if k > h] for h in hand_offs[1:]],
        hand_offs=len(hand_offs),
        shuffles=sum(1 for i in softmax if base(i.opcode) == "SHFL"),
        exponentials=sum(1 for i in softmax if i.opcode.startswith("MUFU.EX2")),
        conversions=sum(1 for i in softmax if is_conversion(i)),
    )


# ------------------------------------------------------ one key block


@dataclass(frozen=True)
class KeyBlock:
    """What one 64-token key block costs a multiprocessor, from the
    consumer's (warpgroup 0) and the producer's (warpgroup 1) steady paths.
    `rescaled`: the same block when a row's maximum rises past the rescale
    threshold (both warpgroups multiply their output halves), which a share
    of the blocks takes (RESCALE_SHARE)."""

    consumer: list[Instruction]
    producer: list[Instruction]
    cache_bytes: int  # bytes of the 64 cached rows the block reads
    rescaled: KeyBlock | None = None

    @property
    def cut(self) -> Segments:
        return segments(self.consumer)

    def producer_points(self) -> tuple[list[int], list[int]]:
        """Where the producer's value MMAs and its barrier waits are."""
        code = self.producer
        values = [k for k, i in enumerate(code) if i.opcode.startswith("HGMMA.64x256x16")]
        syncs = [k for k, i in enumerate(code) if i.opcode.startswith("BAR.SYNC")]
        return values, syncs

    def producer_parts(self) -> tuple[list[Instruction], list[list[Instruction]]]:
        """The producer's code from its receipt of the first part of the
        probabilities to its first value MMA, and the value MMAs behind
        each later part's receipt."""
        code = self.producer
        values, syncs = self.producer_points()
        first = max((k for k in syncs if k < values[0]), default=-1)
        later = [k for k in syncs if values[0] < k < values[-1]]
        return code[first + 1 : values[0]], [[code[k] for k in values if k > s] for s in later]

    def value_mmas(self) -> list[Instruction]:
        """Both warpgroups' value MMAs: they share the tensor cores."""
        own = [i for i in self.producer if i.opcode.startswith("HGMMA.64x256x16")]
        return self.cut.value_mmas + own

    def tensor_clocks(self) -> tuple[float, float]:
        """(scores, values) at the peak rate."""
        cut = self.cut
        return (
            sum(mma_clocks(i.opcode) for i in cut.score_mmas),
            sum(mma_clocks(i.opcode) for i in self.value_mmas()),
        )

    def shared_bytes(self) -> dict[str, int]:
        """Bytes through the shared-memory port, by what moves them."""
        cut = self.cut
        warps = WARPS_PER_WARPGROUP * LANES

        def moved(path: list[Instruction], match) -> int:
            return sum(lane_bytes(i.opcode) for i in path if match(i)) * warps

        def stores(i: Instruction) -> bool:
            return base(i.opcode) in ("LDGSTS", "STS", "STSM", "ST")

        return {
            "score MMA operands": sum(mma_shared_bytes(i) for i in cut.score_mmas),
            "value MMA operands": sum(mma_shared_bytes(i) for i in self.value_mmas()),
            # cp.async landings and the converted tile's stores.
            "next tile's writes": moved(self.producer, stores),
            "probability exchange": moved(self.consumer, is_shared_access)
            + moved(self.producer, lambda i: base(i.opcode) in ("LDS", "LDSM")),
        }

    def global_load_bytes(self) -> int:
        """Bytes the producer's tile loads ask for, all lanes counted (the
        rows' bytes are `cache_bytes`; lanes that share a sector ask twice)."""
        return sum(lane_bytes(i.opcode) for i in self.producer if is_tile_load(i)) * (
            WARPS_PER_WARPGROUP * LANES
        )

    def floors(self) -> dict[str, float]:
        """Clocks below which no schedule of the block's work can go."""
        scores, values = self.tensor_clocks()
        return {
            "tensor cores": scores + values,
            "shared-memory port": sum(self.shared_bytes().values()) / SHARED_BYTES_PER_CLOCK.value,
            # One warp of each warpgroup on every sub-partition.
            "issue": (len(self.consumer) + len(self.producer)) / ISSUE_PER_CLOCK.value,
            "MUFU": sum(1 for i in self.consumer if i.opcode.startswith("MUFU"))
            * MUFU_CLOCKS.value,
        }

    def chain(self, level: str) -> dict[str, float]:
        """The block's phases in clocks, one after the other: the loop head
        and its wait (a block barrier, or the tile's full barrier), the score
        MMAs, the softmax to the first hand-off, the hand-off (to the first
        value MMA), the value MMAs of both warpgroups (they share the tensor
        cores; value_timeline), the loop's tail."""
        cut = self.cut
        scores, _ = self.tensor_clocks()
        port = self.shared_bytes()
        score_port = (
            port["score MMA operands"] + LANDING_OVERLAP.at(level) * port["next tile's writes"]
        ) / SHARED_BYTES_PER_CLOCK.value
        begin, end = self.value_timeline(level)
        return {
            "head and its wait": in_order_clocks(cut.head_code, level) + self.tile_wait(level, end),
            "scores": max(scores / HGMMA_RATE.at(level), score_port, cut.scores)
            + HGMMA_LATENCY.at(level),
            "softmax to the hand-off": in_order_clocks(cut.softmax_code, level),
            "hand-off": begin,
            "values": end - begin,
            "tail": in_order_clocks(cut.tail_code, level),
        }

    def tile_wait(self, level: str, values_end: float) -> float:
        """What the consumer's wait for the next tile adds before the next
        scores: a barrier's latency when it sits at the loop head; when it
        sits before the value MMAs' wait (the barrier passes while they
        run), only what the producer's publication of the tile, behind its
        receipt of the last part of the probabilities, takes beyond them
        (`values_end`, from value_timeline)."""
        bar = BARRIER_LATENCY.at(level)
        if any(i.opcode.startswith("BAR.SYNC") for i in self.cut.head_code):
            return bar
        cut = self.cut
        code = self.producer
        values, syncs = self.producer_points()
        syncs = [k for k in syncs if k < values[-1]]
        commit = next(
            (k for k in range(syncs[-1], len(code)) if code[k].opcode == "BAR.ARV"), None
        ) if syncs else None  # fmt: skip
        if commit is None:
            return 0.0
        # From the consumer's first arrival: its last hand-off, the
        # producer's release from it, its code up to the publication, the
        # consumer's release from the tile's barrier.
        received = in_order_clocks(cut.parts_code, level) + bar
        published = received + in_order_clocks(code[syncs[-1] + 1 : commit + 1], level) + bar
        return max(0.0, published - values_end)

    def value_timeline(self, level: str) -> tuple[float, float]:
        """When the value MMAs start and when the last of them returns,
        counted from warpgroup 0's arrival at the first hand-off. Its own
        MMAs follow its arrival (it does not wait at the barrier it arrives
        at), warpgroup 1's a barrier's release and its reads of the part
        later. The end: the tensor cores over both warpgroups' value MMAs
        from the earlier first MMA (each warpgroup's own from its own),
        unless the port, the consumer's issue or a later part is longer: the
        MMAs behind a later part wait for the consumer's code up to its
        hand-off (the exponentials of that part) and, in the producer, for
        its barrier and its reads of the part; then the drain."""
        cut = self.cut
        _, values = self.tensor_clocks()
        bar = BARRIER_LATENCY.at(level)
        lds = SHARED_LOAD_LATENCY.at(level)
        port = self.shared_bytes()["value MMA operands"] / SHARED_BYTES_PER_CLOCK.value
        own_code = cut.parts_code
        after = cut.values_code
        first_mma = next(k for k, i in enumerate(after) if i.opcode.startswith("HGMMA.64x256x16"))
        receipt, other_parts = self.producer_parts()
        other_first = bar + in_order_clocks(receipt, level) + lds
        own_first = in_order_clocks(after[:first_mma], level)
        own_values = sum(mma_clocks(i.opcode) for i in cut.value_mmas)
        other_values = values - own_values
        begin = min(own_first, other_first)
        options = [
            begin + values,
            own_first + own_values,
            other_first + other_values,
            begin + port,
            cut.values,
        ]
        for end, own_late, other_late in zip(
            cut.part_ends, cut.late_value_mmas, other_parts, strict=True
        ):
            reached = in_order_clocks(own_code[:end], level)
            own = sum(mma_clocks(i.opcode) for i in own_late)
            other = sum(mma_clocks(i.opcode) for i in other_late)
            options += [reached + own + other, reached + bar + lds + other]
        return begin, max(options) + HGMMA_LATENCY.at(level)

    def producer_clocks(self, level: str) -> float:
        """The producer's own path: its issue slots (beside the consumer's on
        each sub-partition), its waits on its own loads, and the barrier."""
        rounds = load_rounds(self.producer)
        return (
            len(self.producer) + len(self.consumer) + rounds * L2_ROUND_TRIP.at(level)
        ) + BARRIER_LATENCY.at(level)

    def own_clocks(self, level: str) -> float:
        """This path's time: its chain, unless the producer or a floor is
        longer."""
        return max(
            sum(self.chain(level).values()), self.producer_clocks(level), *self.floors().values()
        )

    def clocks(self, level: str) -> float:
        """The steady block's time: the plain path's, and the rescaling
        path's for the share of blocks that take it."""
        if self.rescaled is None:
            return self.own_clocks(level)
        share = RESCALE_SHARE.at(level)
        return (1 - share) * self.own_clocks(level) + share * self.rescaled.own_clocks(level)


# --------------------------------------------------------- the schedule


def schedule(seqlens: list[int], partitions: int, block: int = 64, overhead: int = 5):
    """As get_mla_metadata cuts the sequences into pieces: each partition
    takes the same budget of cost units, a sequence costing its key blocks
    plus `overhead` per piece. Returns (key blocks, pieces) per partition and
    the pieces of each sequence."""
    counts = [math.ceil(s / block) for s in seqlens]
    total = sum(c + overhead for c in counts)
    budget = (total + partitions - 1) // partitions + overhead
    parts, pieces_of = [], [0] * len(counts)
    index, done = 0, 0
    for _ in range(partitions):
        remaining, blocks, pieces = budget, 0, 0
        while index < len(counts):
            cost = counts[index] + overhead - done
            if remaining >= cost:
                remaining -= cost
                blocks += counts[index] - done
                pieces += 1
                pieces_of[index] += 1
                index, done = index + 1, 0
                continue
            take = remaining - overhead
            if take > 0:
                done += take
                blocks += take
                pieces += 1
                pieces_of[index] += 1
            break
        parts.append((blocks, pieces))
    return parts, pieces_of


def partitions_for(rows: int, key_heads: int = 1, max_parts: int = 160) -> int:
    """As the entry point sizes the schedule: one wave of attention blocks."""
    query_blocks = math.ceil(rows / 64)
    sms = int(MULTIPROCESSORS.value)
    return max(1, min(max_parts, sms // key_heads // query_blocks))


# ---------------------------------------------------------- predictions


@dataclass(frozen=True)
class Shape:
    name: str
    instance: str  # the listed instance that serves it
    batch: int
    keys: int  # cached tokens per sequence, or top-k indices per query token
    heads: int
    s_q: int
    sparse: bool = False


def step_bytes(shape: Shape, cache_row_bytes: int) -> dict[str, float]:
    """HBM bytes of one decode step: the cached rows once (the query blocks
    of a key head read a tile together, the second from L2), the query, the
    output and the log-sum-exp; for sparse steps the indices too."""
    tokens = shape.batch * shape.s_q
    rows = tokens * shape.heads
    sequences = tokens if shape.sparse else shape.batch
    cached = sequences * shape.keys * cache_row_bytes
    out = {
        "cache": cached,
        "query": rows * 576 * 2,
        "output": rows * 512 * 2 + rows * 4,
    }
    if shape.sparse:
        out["indices"] = tokens * shape.keys * 4
    return out


def predict(shape: Shape, block: KeyBlock, level: str, clock_hz: float) -> dict[str, float]:
    """One decode step: the busiest partition's key blocks and pieces, or
    the step's bytes at the reachable HBM bandwidth, whichever is longer,
    then the combine (its launch, and the split sequences' float32 partial
    outputs written and read back)."""
    rows = shape.heads * (1 if shape.sparse else shape.s_q)
    sequences = shape.batch * (shape.s_q if shape.sparse else 1)
    parts, pieces_of = schedule([shape.keys] * sequences, partitions_for(rows))
    per_block = block.clocks(level) / clock_hz * 1e6
    compute = max(b * per_block + p * PIECE_OVERHEAD.at(level) for b, p in parts)
    bandwidth = HBM_BYTES_PER_S.value * HBM_EFFICIENCY.at(level)
    moved = sum(step_bytes(shape, block.cache_bytes // 64).values())
    hbm = moved / bandwidth * 1e6
    partial = sum(n for n in pieces_of if n > 1) * rows * (512 + 1) * 4 * 2
    time = max(compute, hbm) + COMBINE_GAP.at(level) + partial / bandwidth * 1e6
    return {
        "us": time,
        "TB/s": moved / time / 1e6,
        "% HBM": 100 * moved / time / 1e6 / (HBM_BYTES_PER_S.value / 1e12),
        "compute us": compute,
        "hbm us": hbm,
        "key blocks": max(b for b, _ in parts),
        "pieces": max(p for _, p in parts),
        "split": sum(1 for n in pieces_of if n > 1),
        "MB": moved / 1e6,
    }


def shapes(instances: set[str]) -> list[Shape]:
    """The predicted decode steps: 128 sequences of 4096 tokens with 16, 64
    and 128 query heads per key head and one or two query tokens, over each
    cache layout of bf16 queries; and sparse steps of 64 query tokens of 128
    heads over 2048 top-k keys."""
    out = []
    for instance in ("bf16", "bf16 fp8-flat", "bf16 fp8-grouped"):
        for heads in (16, 64, 128):
            for s_q in (1, 2):
                name = f"{instance}, {heads} heads, s_q {s_q}"
                out.append(Shape(name, instance, 128, 4096, heads, s_q))
    for instance in ("bf16 sparse", "bf16 fp8-grouped sparse"):
        out.append(Shape(f"{instance}, 128 heads, topk 2048", instance, 64, 2048, 128, 1, True))
    return [s for s in out if s.instance in instances]
