"""The performance model, computed from one instance's key-block loop: the
per-resource floors of one 64-token key block on one multiprocessor, the
block's time as the compiler scheduled it (both warpgroups' steady paths
replayed with their control bits, the next tile's landing and the tensor
cores they share: replay.py) under named low / mid / high assumptions, and
predictions of whole decode steps on an H100 SXM.

Every hardware figure is a named constant below with its source; figures no
document settles are `Assumption`s with three values, and the benchmarks of
benchmarks/model_benchmarks.cu measure the unknown ones on a GPU."""

from __future__ import annotations

import math
from dataclasses import dataclass, field

from .facts import result_registers
from .replay import (
    Timing,
    Trace,
    lane_bytes,
    mma_shape,
    mma_shared_bytes,
    replay,
    sources,
)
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
# The clock of the tables that give clocks (the chain, the landing).
TABLE_CLOCK_HZ = 1.83e9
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
    "published microbenchmarks of Volta to Hopper: 4 clocks from issue to a dependent "
    "issue; used only for listings without control bits (the build's carry ptxas' stalls)",
)
STAGES = Constant(
    "key-tile stages",
    2,
    "",
    "attention/pipeline.h (Key_tile_pipeline::kStages): a stage is refilled one key block "
    "after its release",
)
WARPS_PER_WARPGROUP = 4
LANES = 32
# A thread of an m64nNk16 accumulator fragment holds elements of two rows;
# a row's elements spread over the four lanes of a quad.
ROWS_PER_THREAD = 2
# Key blocks the replay runs, and the last ones whose mean it takes (the
# loop-carried waits settle after the first two or three).
REPLAY_BLOCKS = 8
MEASURED_BLOCKS = 4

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
    "a pipe both warps of a sub-partition share; benchmark f2fp_rate",
)
BARRIER_LATENCY = Assumption(
    "named barrier", 20, 40, 80, "clocks", "unknown: from the last arrival to the release"
)
SHARED_LOAD_LATENCY = Assumption(
    "LDS latency", 23, 30, 40, "clocks", "published microbenchmarks: about 23-30 clocks"
)
FENCE_LATENCY = Assumption(
    "MEMBAR.CTA and proxy fence",
    10,
    20,
    50,
    "clocks",
    "assumed: the warp's own stores are in shared memory already (the copies' wait "
    "comes first); an L1 round trip at most",
)
OTHER_LATENCY = Assumption(
    "other variable-latency results",
    15,
    20,
    30,
    "clocks",
    "assumed: S2UR and the like, about an LDS's latency",
)
SOURCE_READ = Assumption(
    "operands read by a memory instruction",
    4,
    8,
    16,
    "clocks",
    "assumed: a store's or a copy's read barrier, released when the LSU's queue has taken "
    "its registers; longer behind a queue of copies",
)
L2_ROUND_TRIP = Assumption(
    "L2 round trip",
    200,
    270,
    350,
    "clocks",
    "published microbenchmarks of Hopper: about 260 clocks for an L2 hit; the fp8 "
    "producers' loads of rows they prefetched a block ahead, and the page reads; "
    "benchmark l2_round_trip",
)
HBM_LATENCY = Assumption(
    "loaded HBM latency",
    300,
    450,
    650,
    "ns",
    "assumed: from a copy's issue to its first bytes back with every multiprocessor "
    "streaming; about 300 ns idle (500-600 clocks), queueing adds half of that again "
    "at mid and more near the bandwidth limit; benchmarks tile_landing (loaded, with the "
    "ingest) and row_landing (one copy alone)",
)
INGEST_BYTES_PER_CLOCK = Assumption(
    "per-SM ingest",
    64,
    48,
    32,
    "B/clock/SM",
    "assumed: what the memory system delivers into one multiprocessor while it takes a "
    "tile; 32-64 B a clock brackets the mid figure; a 16-bit tile (73,728 B) lands "
    "1,152-2,304 clocks after its latency; benchmark tile_landing",
)
L2_TO_SM_BYTES_PER_S = Assumption(
    "L2-to-SM bandwidth",
    8e12,
    7e12,
    5.5e12,
    "B/s",
    "assumed: what L2 delivers to all multiprocessors together; no document settles it, "
    "the range brackets the mid figure by -20 / +15 %; benchmark l2_readers (2, 4 and 8 "
    "readers of each line)",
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
    0.93,
    0.88,
    0.8,
    "x peak",
    "assumed: streaming reads reach 80-93 % of the peak; benchmark hbm_stream",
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
    SHUFFLE_LATENCY,
    MUFU_LATENCY,
    F2FP_CLOCKS,
    BARRIER_LATENCY,
    SHARED_LOAD_LATENCY,
    FENCE_LATENCY,
    OTHER_LATENCY,
    SOURCE_READ,
    L2_ROUND_TRIP,
    HBM_LATENCY,
    INGEST_BYTES_PER_CLOCK,
    L2_TO_SM_BYTES_PER_S,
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
    STAGES,
)

# ------------------------------------------------- what the SASS says


def mma_clocks(opcode: str) -> float:
    """Tensor-core clocks of one warpgroup MMA at the peak rate."""
    m, n, k = mma_shape(opcode)
    return 2 * m * n * k / TENSOR_FLOP_PER_CLOCK.value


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


def load_rounds(instructions: list[Instruction]) -> int:
    """Waits of a path on its own tile loads: an instruction that reads what
    a load before it writes waits for it, and for every load issued before
    it, so the loads up to it are one round."""
    pending: set[str] = set()
    rounds = 0
    for ins in instructions:
        if pending and sources(ins) & pending:
            rounds += 1
            pending.clear()
        if base(ins.opcode) == "LDG" and is_tile_load(ins):
            pending |= set(result_registers(ins))
    return rounds


def timing(level: str, clock_hz: float) -> Timing:
    """The replay's figures at one level of the assumptions and one clock
    (the HBM latency is in nanoseconds)."""
    return Timing(
        latency={
            "mufu": MUFU_LATENCY.at(level),
            "shfl": SHUFFLE_LATENCY.at(level),
            "lds": SHARED_LOAD_LATENCY.at(level),
            "fence": FENCE_LATENCY.at(level),
            "other": OTHER_LATENCY.at(level),
            "alu": ALU_LATENCY.value,
        },
        pipes={"mufu": MUFU_CLOCKS.value, "f2fp": F2FP_CLOCKS.at(level)},
        source_read=SOURCE_READ.at(level),
        barrier=BARRIER_LATENCY.at(level),
        chained_mma_rate=HGMMA_RATE.at(level),
        mma_drain=HGMMA_LATENCY.at(level),
        mma_flops_per_clock=TENSOR_FLOP_PER_CLOCK.value,
        port_bytes_per_clock=SHARED_BYTES_PER_CLOCK.value,
        l2_latency=L2_ROUND_TRIP.at(level),
        hbm_latency=math.ceil(HBM_LATENCY.at(level) * 1e-9 * clock_hz),
        ingest_bytes_per_clock=INGEST_BYTES_PER_CLOCK.at(level),
    )


def in_order_clocks(instructions: list[Instruction], level: str) -> float:
    """Clocks one warp takes for `instructions` alone on its sub-partition,
    as the replay issues them, until the last result is written (a listing
    without control bits: one issue a clock, each instruction waiting for
    its sources and for its pipe)."""
    (trace,) = replay(instructions, None, timing(level, TABLE_CLOCK_HZ), 1)
    return max([trace.end[0], *trace.written[0]])


# ------------------------------------------------------ one key block


def first_index(code: list[Instruction], match, start: int = 0) -> int | None:
    return next((k for k in range(start, len(code)) if match(code[k])), None)


def is_score_mma(ins: Instruction) -> bool:
    return ins.opcode.startswith("HGMMA.64x64x16")


def is_value_mma(ins: Instruction) -> bool:
    return ins.opcode.startswith("HGMMA.64x256x16")


def is_mma_wait(ins: Instruction) -> bool:
    return ins.opcode.startswith("WARPGROUP.DEPBAR")


def is_tile_barrier(ins: Instruction, waits: bool) -> bool:
    """A wait on (or an arrival at) a key tile's barrier: its id is in a
    register, the stage's."""
    kind = "BAR.SYNC" if waits else "BAR.ARV"
    return ins.opcode.startswith(kind) and bool(ins.operands) and ins.operands[0].startswith("R")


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
    replays: dict = field(default_factory=dict, compare=False, repr=False)

    # ------------------------------------------------------ the counts

    def value_mmas(self) -> list[Instruction]:
        """Both warpgroups' value MMAs: they share the tensor cores."""
        return [i for i in self.consumer + self.producer if is_value_mma(i)]

    def score_mmas(self) -> list[Instruction]:
        return [i for i in self.consumer if is_score_mma(i)]

    def tensor_clocks(self) -> tuple[float, float]:
        """(scores, values) at the peak rate."""
        return (
            sum(mma_clocks(i.opcode) for i in self.score_mmas()),
            sum(mma_clocks(i.opcode) for i in self.value_mmas()),
        )

    def shared_bytes(self) -> dict[str, int]:
        """Bytes through the shared-memory port, by what moves them."""
        warps = WARPS_PER_WARPGROUP * LANES

        def moved(path: list[Instruction], match) -> int:
            return sum(lane_bytes(i.opcode) for i in path if match(i)) * warps

        def stores(i: Instruction) -> bool:
            return base(i.opcode) in ("LDGSTS", "STS", "STSM", "ST")

        return {
            "score MMA operands": sum(mma_shared_bytes(i) for i in self.score_mmas()),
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

    def conversions(self) -> int:
        """F2FP instructions of both paths: one pipe per sub-partition."""
        return sum(1 for i in self.consumer + self.producer if is_conversion(i))

    def floors(self, level: str = "mid") -> dict[str, float]:
        """Clocks below which no schedule of the block's work can go."""
        scores, values = self.tensor_clocks()
        return {
            "tensor cores": scores + values,
            "shared-memory port": sum(self.shared_bytes().values()) / SHARED_BYTES_PER_CLOCK.value,
            # One warp of each warpgroup on every sub-partition.
            "issue": (len(self.consumer) + len(self.producer)) / ISSUE_PER_CLOCK.value,
            "MUFU": sum(1 for i in self.consumer if i.opcode.startswith("MUFU"))
            * MUFU_CLOCKS.value,
            "F2FP": self.conversions() * F2FP_CLOCKS.at(level),
            "ingest": self.global_load_bytes() / INGEST_BYTES_PER_CLOCK.at(level),
        }

    # ------------------------------------------------------ the replay

    @property
    def prefetched(self) -> bool:
        """The producer asks L2 for the rows of the tile after next
        (CCTL.E.PF2), so its loads of them come from L2."""
        return any(i.opcode.startswith("CCTL") for i in self.producer)

    def traces(self, level: str, clock_hz: float) -> tuple[Trace, Trace]:
        """Both warps' traces of REPLAY_BLOCKS key blocks in a row."""
        key = (level, clock_hz)
        if key not in self.replays:
            self.replays[key] = tuple(
                replay(
                    self.consumer,
                    self.producer,
                    timing(level, clock_hz),
                    REPLAY_BLOCKS,
                    self.prefetched,
                    int(STAGES.value),
                )
            )
        return self.replays[key]

    def replayed(self, level: str, clock_hz: float = TABLE_CLOCK_HZ) -> float:
        """Clocks of one key block in the replay's steady state: the mean of
        its last MEASURED_BLOCKS blocks."""
        consumer, _ = self.traces(level, clock_hz)
        ends = consumer.end
        return (ends[-1] - ends[-1 - MEASURED_BLOCKS]) / MEASURED_BLOCKS

    def points(self) -> dict[str, int | None]:
        """Where the consumer's phases end in its path."""
        code = self.consumer
        last_score = max(k for k, i in enumerate(code) if is_score_mma(i))
        score_wait = first_index(code, is_mma_wait, last_score)
        return {
            "first score MMA": first_index(code, is_score_mma),
            "score wait": score_wait,
            "hand-off": first_index(code, lambda i: i.opcode == "BAR.ARV", score_wait),
            "tile wait": first_index(code, lambda i: is_tile_barrier(i, waits=True)),
            "value wait": max(k for k, i in enumerate(code) if is_mma_wait(i)),
        }

    def chain(self, level: str, clock_hz: float = TABLE_CLOCK_HZ) -> dict[str, float]:
        """The consumer's steady key block in the replay, phase by phase (the
        last block replayed): up to its first score MMA, the score MMAs and
        their wait, the softmax to the first hand-off, its value MMAs up to
        the next tile's wait, that wait, the values' wait, the loop's tail.
        The phases add up to the block's time."""
        consumer, _ = self.traces(level, clock_hz)
        at = self.points()
        issued, passed = consumer.issued[-1], consumer.passed[-1]
        cuts = [
            (at["first score MMA"], issued[at["first score MMA"]], "to the first score MMA"),
            # A wait's end: when the instruction after it may issue.
            (at["score wait"] + 1, passed[at["score wait"]], "score MMAs and their wait"),
            (at["hand-off"], issued[at["hand-off"]], "softmax to the first hand-off"),
        ]
        if at["tile wait"] is not None:
            cuts += [
                (at["tile wait"], issued[at["tile wait"]], "to the next tile's wait"),
                (at["tile wait"] + 1, passed[at["tile wait"]], "the next tile's wait"),
            ]
        cuts.append((at["value wait"] + 1, passed[at["value wait"]], "to the values' wait"))
        cuts.append((len(self.consumer) + 1, consumer.end[-1], "to the back edge"))
        cuts.sort(key=lambda c: c[0])
        phases, clock = {}, consumer.begin[-1]
        for _, time, name in cuts:
            phases[name] = time - clock
            clock = time
        return phases

    def landing(self, level: str, clock_hz: float = TABLE_CLOCK_HZ) -> dict[str, float]:
        """The next tile in the last block replayed, in clocks from the
        consumer's start of that block: when the producer may refill the
        stage (its wait on the empty barrier returns), when it issues the
        first of the tile's loads, when the last lands, when it publishes
        the tile, when the consumer reaches its wait for it and passes it."""
        consumer, producer = self.traces(level, clock_hz)
        origin = consumer.begin[-1]
        code = self.producer
        acquire = first_index(code, lambda i: is_tile_barrier(i, waits=True))
        first_load = first_index(code, is_tile_load)
        publish = first_index(code, lambda i: is_tile_barrier(i, waits=False))
        issued = producer.issued[-1]
        loads = [k for k, i in enumerate(code) if is_tile_load(i)]
        out: dict[str, float] = {}
        if acquire is not None:
            out["stage free"] = producer.passed[-1][acquire] - origin
        if first_load is not None:
            out["first load"] = issued[first_load] - origin
            landed = max(producer.landed[-1], *(producer.written[-1][k] for k in loads))
            out["landed"] = landed - origin
        if publish is not None:
            out["published"] = issued[publish] - origin
        wait = self.points()["tile wait"]
        if wait is not None:
            out["consumer waits"] = consumer.issued[-1][wait] - origin
            out["consumer passes"] = consumer.passed[-1][wait] - origin
        return out

    def stalls(self) -> tuple[int, int]:
        """ptxas' own schedule of the consumer's path, without any wait: its
        stall counts summed over the whole path and from the score MMAs'
        wait to the first hand-off."""
        at = self.points()
        counts = [i.control.stall if i.control is not None else 1 for i in self.consumer]
        return sum(counts), sum(counts[at["score wait"] : at["hand-off"]])

    def own_clocks(self, level: str, clock_hz: float = TABLE_CLOCK_HZ) -> float:
        """This pair of paths' time: the replay's, unless a floor is longer
        (the shared-memory port, which the replay counts per MMA only)."""
        return max(self.replayed(level, clock_hz), *self.floors(level).values())

    def clocks(self, level: str, clock_hz: float = TABLE_CLOCK_HZ) -> float:
        """The steady block's time: the plain path's, and the rescaling
        path's for the share of blocks that take it."""
        if self.rescaled is None:
            return self.own_clocks(level, clock_hz)
        share = RESCALE_SHARE.at(level)
        return (1 - share) * self.own_clocks(level, clock_hz) + share * self.rescaled.own_clocks(
            level, clock_hz
        )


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


def readers(shape: Shape) -> int:
    """How many blocks read each cached row from L2: the query blocks of 64
    rows of one key head each read the whole tile (128 heads: two; with 2 or
    4 query tokens 4 or 8)."""
    rows = shape.heads * (1 if shape.sparse else shape.s_q)
    return math.ceil(rows / 64)


def step_flops(shape: Shape) -> float:
    """FLOPs of the step's MMAs as the decode-grid benchmark counts them:
    scores over 576 channels and values over 512."""
    return 2 * shape.batch * shape.s_q * shape.heads * shape.keys * (576 + 512)


def predict(shape: Shape, block: KeyBlock, level: str, clock_hz: float) -> dict[str, float]:
    """One decode step: the busiest partition's key blocks and pieces, the
    step's bytes at the reachable HBM bandwidth, or its L2-to-SM traffic
    (each reader's copy of the cached rows, the query and the output) at
    the L2's rate, whichever is longest, then the combine (its launch, and
    the split sequences' float32 partial outputs written and read back)."""
    rows = shape.heads * (1 if shape.sparse else shape.s_q)
    sequences = shape.batch * (shape.s_q if shape.sparse else 1)
    parts, pieces_of = schedule([shape.keys] * sequences, partitions_for(rows))
    per_block = block.clocks(level, clock_hz) / clock_hz * 1e6
    compute = max(b * per_block + p * PIECE_OVERHEAD.at(level) for b, p in parts)
    bandwidth = HBM_BYTES_PER_S.value * HBM_EFFICIENCY.at(level)
    moved_parts = step_bytes(shape, block.cache_bytes // 64)
    moved = sum(moved_parts.values())
    hbm = moved / bandwidth * 1e6
    through_l2 = moved + (readers(shape) - 1) * moved_parts["cache"]
    l2 = through_l2 / L2_TO_SM_BYTES_PER_S.at(level) * 1e6
    partial = sum(n for n in pieces_of if n > 1) * rows * (512 + 1) * 4 * 2
    time = max(compute, hbm, l2) + COMBINE_GAP.at(level) + partial / bandwidth * 1e6
    peak = TENSOR_FLOP_PER_CLOCK.value * MULTIPROCESSORS.value * clock_hz
    bound = max((compute, "chain"), (hbm, "HBM"), (l2, "L2"))[1]
    return {
        "us": time,
        "TB/s": moved / time / 1e6,
        "% HBM": 100 * moved / time / 1e6 / (HBM_BYTES_PER_S.value / 1e12),
        "% tensor": 100 * step_flops(shape) / (time * 1e-6) / peak,
        "compute us": compute,
        "hbm us": hbm,
        "l2 us": l2,
        "bound": bound,
        "key blocks": max(b for b, _ in parts),
        "pieces": max(p for _, p in parts),
        "split": sum(1 for n in pieces_of if n > 1),
        "MB": moved / 1e6,
    }


def shapes(instances: set[str]) -> list[Shape]:
    """The predicted decode steps: 128 sequences of 4096 tokens with 16, 64
    and 128 query heads per key head and one or two query tokens (four too
    at 128 heads), over each cache layout of bf16 queries; and sparse steps
    of 64 query tokens of 128 heads over 2048 top-k keys."""
    out = []
    for instance in ("bf16", "bf16 fp8-flat", "bf16 fp8-grouped"):
        for heads in (16, 64, 128):
            for s_q in (1, 2, 4) if heads == 128 else (1, 2):
                name = f"{instance}, {heads} heads, s_q {s_q}"
                out.append(Shape(name, instance, 128, 4096, heads, s_q))
    for instance in ("bf16 sparse", "bf16 fp8-grouped sparse"):
        out.append(Shape(f"{instance}, 128 heads, topk 2048", instance, 64, 2048, 128, 1, True))
    return [s for s in out if s.instance in instances]
