"""The compiler's schedule of the key-block loop, replayed: both warpgroups'
steady paths issued instruction by instruction, as their control bits say
(sass.Control), on one sub-partition of a multiprocessor, for a few key
blocks in a row, until the block's time repeats.

What the replay holds, per warp (one warp of each warpgroup shares a
sub-partition; the other three sub-partitions run the same):
- Issue: an instruction issues no earlier than its predecessor's issue plus
  that one's stall count, once the scoreboards of its wait mask are
  released; one instruction a clock on the sub-partition, for both warps.
  A listing without control bits (hand-written) is replayed by its
  registers instead: one issue a clock, each instruction waiting for its
  sources with the latencies of `Timing`.
- Scoreboards: an instruction with a write barrier releases it when its
  result is written (the latency of its kind: `Timing.latency`), one with a
  read barrier when its sources are read (`Timing.source_read`).
  `DEPBAR.LE SBk, n` waits until at most the n youngest of scoreboard k's
  operations are pending; LDGDEPBAR closes a group of asynchronous copies
  on scoreboard 0, released when the group's last copy has landed.
- Global loads: a load's bytes (all four warps' lanes: the other
  sub-partitions ask the same) arrive through the multiprocessor's ingest
  at its rate, no earlier than the issue plus the latency of where they
  come from (L2, or HBM for copies of rows no one prefetched): in the first
  gap of the ingest's time that the loads issued before left, so that a
  page read's few bytes from L2 pass beside a tile that streams from HBM.
- Pipes: MUFU and F2FP take a warp instruction every `Timing.pipes`
  clocks, shared by both warps.
- Tensor cores: one queue for both warpgroups' MMAs in issue order, each
  MMA for its FLOPs at the dense rate (the 64-column score MMAs at the
  chained rate) or its shared-memory operand bytes at the port's rate,
  whichever is longer; a committed group (an MMA with gsb0) is done its
  drain after its last MMA, and `WARPGROUP.DEPBAR.LE gsb0, n` waits for all
  but the n youngest groups.
- Named barriers: an arrival (BAR.ARV) or a wait (BAR.SYNC) of all 256
  threads pairs with the other warpgroup's arrival of the same generation;
  a wait returns a barrier's latency after the later of the two. Barriers
  with a register for their id are the key-tile pipeline's: the consumer
  waits on a tile's full barrier and arrives at its empty one, the
  producer the other way round; a stage is refilled one key block after
  its release (two stages), so the producer's first wait pairs with a
  release before the replay.
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass, field

from .facts import result_registers
from .sass import Instruction, base

REGISTER_TOKEN = re.compile(r"\bU?R\d+\b")
# Threads of a barrier that both warpgroups take part in.
BLOCK_THREADS = 256


@dataclass(frozen=True)
class Timing:
    """Every figure the replay uses, in clocks (or bytes per clock)."""

    latency: dict[str, float]  # by kind: "mufu", "shfl", "lds", "fence", "other", "alu"
    pipes: dict[str, float]  # clocks a pipe takes per warp instruction: "mufu", "f2fp"
    source_read: float  # a read barrier's release after the issue
    barrier: float  # a named barrier's release after the last arrival
    chained_mma_rate: float  # x peak, MMAs of at most 64 columns
    mma_drain: float  # from a group's last MMA to its wait's return
    mma_flops_per_clock: float
    port_bytes_per_clock: float
    l2_latency: float
    hbm_latency: float
    ingest_bytes_per_clock: float


@dataclass
class Trace:
    """When one warp reached and when it issued each instruction of each
    iteration (a wait's return for barrier and MMA waits), and where each
    iteration began and ended."""

    reached: list[list[float]] = field(default_factory=list)
    issued: list[list[float]] = field(default_factory=list)
    passed: list[list[float]] = field(default_factory=list)  # when the next may issue
    written: list[list[float]] = field(default_factory=list)  # results (the issue if none)
    begin: list[float] = field(default_factory=list)
    end: list[float] = field(default_factory=list)
    landed: list[float] = field(default_factory=list)  # the iteration's copy groups' landings


@dataclass
class Warp:
    """One warp's progress through its iterations."""

    role: str  # "consumer" or "producer"
    code: list[Instruction]
    iterations: int
    lanes: int = 128  # lanes of the warpgroup whose loads the ingest carries
    pc: int = 0
    iteration: int = 0
    ready: float = 0.0
    scoreboards: dict[int, list[float]] = field(default_factory=dict)
    registers: dict[str, float] = field(default_factory=dict)
    groups: list[float] = field(default_factory=list)  # committed MMA groups' completions
    chain_end: float = 0.0  # the last MMA issued since the last commit
    copies: float = 0.0  # the open copy group's landing
    arrivals: dict[str, list[float]] = field(default_factory=dict)
    waiting: tuple[str, int, float] | None = None  # a barrier wait for the partner
    trace: Trace = field(default_factory=Trace)

    @property
    def done(self) -> bool:
        return self.iteration >= self.iterations

    @property
    def next(self) -> Instruction:
        return self.code[self.pc]


def sources(ins: Instruction) -> set[str]:
    """Registers an instruction reads (addresses included)."""
    operands = ins.operands[1:] if result_registers(ins) else ins.operands
    return {r for op in operands for r in REGISTER_TOKEN.findall(op)}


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


def mma_shape(opcode: str) -> tuple[int, int, int] | None:
    """(m, n, k) of an HGMMA opcode."""
    if not opcode.startswith("HGMMA."):
        return None
    m, n, k = opcode.split(".")[1].split("x")
    return int(m), int(n), int(k)


def element_bytes(opcode: str) -> int:
    return 1 if ".E4M3" in opcode or ".E5M2" in opcode else 2


def mma_shared_bytes(ins: Instruction) -> int:
    """Operand bytes one warpgroup MMA reads from shared memory: B always, A
    when it comes from a descriptor too (SS) rather than registers (RS)."""
    m, n, k = mma_shape(ins.opcode)
    size = element_bytes(ins.opcode)
    a_from_shared = len(ins.operands) > 1 and ins.operands[1].startswith("gdesc")
    return (n * k + (m * k if a_from_shared else 0)) * size


def unwaited_reads(instructions: list[Instruction]) -> list[Instruction]:
    """Instructions that read or overwrite a variable-latency result (an
    instruction's with a write barrier) without waiting on its scoreboard:
    none in a path whose control bits decode as `sass.Control` says."""
    pending: dict[str, int] = {}
    found = []
    for ins in instructions:
        control = ins.control
        if control is None:
            continue
        touched = sources(ins) | set(result_registers(ins))
        if any(pending[r] not in control.wait for r in touched if r in pending):
            found.append(ins)
        pending = {r: k for r, k in pending.items() if k not in control.wait}
        if control.write_barrier is not None and base(ins.opcode) not in ("LDGDEPBAR", "FENCE"):
            pending.update(dict.fromkeys(result_registers(ins), control.write_barrier))
    return found


def barrier_key(role: str, ins: Instruction) -> str | None:
    """Which barrier an arrival or wait names; None when only the caller's
    own warpgroup takes part."""
    count = ins.operands[1] if len(ins.operands) > 1 else ""
    if count.startswith("0x") and int(count, 0) < BLOCK_THREADS:
        return None
    target = ins.operands[0] if ins.operands else "0x0"
    if target.startswith("0x"):
        return str(int(target, 0))
    waits = ins.opcode.startswith("BAR.SYNC")
    # The consumer waits for a tile to be full and releases it empty.
    return "tile full" if waits == (role == "consumer") else "tile empty"


def youngest_excluded(times: list[float], keep: int) -> float:
    """When all but the `keep` youngest of `times` are done."""
    older = times[: max(0, len(times) - keep)]
    return max(older, default=0.0)


def depbar_count(ins: Instruction) -> tuple[int | None, int]:
    """(scoreboard, pending allowed) of `DEPBAR.LE SBk, n`."""
    board = next((int(op[2:]) for op in ins.operands if op.startswith("SB")), None)
    allowed = next((int(op, 0) for op in ins.operands if op.startswith("0x")), 0)
    return board, allowed


class Replay:
    """Both warps' iterations on one sub-partition (see the module's
    docstring); `run` returns their traces."""

    def __init__(self, timing: Timing, prefetched: bool, stages: int = 2) -> None:
        self.timing = timing
        self.prefetched = prefetched  # the tile's rows were asked of L2 a block ahead
        self.stages = stages
        self.slots: set[int] = set()
        self.pipe_free: dict[str, float] = {}
        self.tensor_free = 0.0
        self.ingest: list[tuple[float, float]] = []  # busy intervals, in order

    # -------------------------------------------------------- the parts

    def pipe(self, ins: Instruction) -> str | None:
        name = base(ins.opcode)
        if name == "MUFU":
            return "mufu"
        if name == "F2FP":
            return "f2fp"
        return None

    def kind_latency(self, ins: Instruction) -> float:
        name = base(ins.opcode)
        lat = self.timing.latency
        if name == "MUFU":
            return lat["mufu"]
        if name == "SHFL":
            return lat["shfl"]
        if name in ("LDS", "LDSM", "LD"):
            return lat["lds"]
        if name in ("FENCE", "MEMBAR"):
            return lat["fence"]
        if name == "F2FP":
            return lat["alu"] + self.timing.pipes["f2fp"] - 1
        if ins.control is not None and ins.control.write_barrier is not None:
            return lat["other"]  # a variable-latency result of another kind
        return lat["alu"]

    def load(self, warp: Warp, ins: Instruction, clock: float) -> float:
        """When a global load's bytes have arrived."""
        copy = base(ins.opcode) == "LDGSTS"
        latency = (
            self.timing.hbm_latency if copy and not self.prefetched else self.timing.l2_latency
        )
        duration = lane_bytes(ins.opcode) * warp.lanes / self.timing.ingest_bytes_per_clock
        start = clock + latency
        place = 0
        for k, (begin, end) in enumerate(self.ingest):
            if end <= start:
                place = k + 1
                continue
            if begin >= start + duration:
                break
            start, place = end, k + 1
        self.ingest.insert(place, (start, start + duration))
        # Intervals long past no load can fall before.
        horizon = clock - 4 * latency
        self.ingest = [iv for iv in self.ingest if iv[1] > horizon]
        return start + duration

    def mma_clocks(self, ins: Instruction) -> float:
        m, n, k = mma_shape(ins.opcode)
        flops = 2 * m * n * k / self.timing.mma_flops_per_clock
        if n <= 64:
            flops /= self.timing.chained_mma_rate
        return max(flops, mma_shared_bytes(ins) / self.timing.port_bytes_per_clock)

    def partner(self, warps: list[Warp], warp: Warp) -> Warp | None:
        others = [w for w in warps if w is not warp]
        return others[0] if others else None

    def arrivals(self, warp: Warp, key: str) -> list[float]:
        if key not in warp.arrivals:
            # The stage released before the replay: the consumer's release of
            # the block before, which the producer's first refill waits for.
            early = self.stages - 1 if warp.role == "consumer" and key == "tile empty" else 0
            warp.arrivals[key] = [-math.inf] * early
        return warp.arrivals[key]

    # ------------------------------------------------------- one step

    def earliest(self, warp: Warp) -> float:
        """When the warp's next instruction can issue (no side effects)."""
        if warp.waiting is not None:
            return math.inf
        ins = warp.next
        clock = warp.ready
        control = ins.control
        if control is not None:
            for k in control.wait:
                clock = max(clock, max(warp.scoreboards.get(k, []), default=0.0))
        else:
            clock = max([clock] + [warp.registers.get(r, 0.0) for r in sources(ins)])
        name = base(ins.opcode)
        if name == "DEPBAR":
            board, allowed = depbar_count(ins)
            if board is not None:
                clock = max(clock, youngest_excluded(warp.scoreboards.get(board, []), allowed))
        if ins.opcode.startswith("WARPGROUP.DEPBAR"):
            _, allowed = depbar_count(ins)
            clock = max(clock, youngest_excluded(warp.groups, allowed))
        if pipe := self.pipe(ins):
            clock = max(clock, self.pipe_free.get(pipe, 0.0))
        slot = math.ceil(clock)
        while slot in self.slots:
            slot += 1
        return float(slot)

    def commit(self, warps: list[Warp], warp: Warp, clock: float) -> None:
        ins = warp.next
        timing = self.timing
        trace = warp.trace
        if warp.pc == 0:
            trace.begin.append(warp.ready)
            trace.reached.append([])
            trace.issued.append([])
            trace.passed.append([])
            trace.written.append([])
            trace.landed.append(0.0)
        trace.reached[-1].append(warp.ready)
        trace.issued[-1].append(clock)
        self.slots.add(int(clock))
        control = ins.control
        name = base(ins.opcode)
        if pipe := self.pipe(ins):
            self.pipe_free[pipe] = clock + timing.pipes[pipe]
        if control is not None:
            for k in control.wait:
                warp.scoreboards[k] = []
        if name == "DEPBAR":
            board, _ = depbar_count(ins)
            if board is not None:
                warp.scoreboards[board] = [t for t in warp.scoreboards.get(board, []) if t > clock]
        if ins.opcode.startswith("WARPGROUP.DEPBAR"):
            warp.groups = [t for t in warp.groups if t > clock]
        # The result: when it is written.
        if name == "LDGSTS":
            warp.copies = max(warp.copies, self.load(warp, ins, clock))
            written = None
        elif name == "LDG":
            written = self.load(warp, ins, clock)
        elif name == "LDGDEPBAR":
            written = max(warp.copies, clock)
            if warp.copies:  # a group that holds copies
                trace.landed[-1] = max(trace.landed[-1], written)
            warp.copies = 0.0
        elif ins.opcode.startswith("HGMMA."):
            start = max(clock, self.tensor_free)
            self.tensor_free = start + self.mma_clocks(ins)
            warp.chain_end = self.tensor_free
            if "gsb0" in ins.operands:
                warp.groups.append(warp.chain_end + timing.mma_drain)
            written = None
        else:
            written = clock + self.kind_latency(ins)
        trace.written[-1].append(clock if written is None else written)
        if control is not None:
            if control.write_barrier is not None and written is not None:
                warp.scoreboards.setdefault(control.write_barrier, []).append(written)
            if control.read_barrier is not None:
                warp.scoreboards.setdefault(control.read_barrier, []).append(
                    clock + timing.source_read
                )
            after = clock + max(1, control.stall)
        else:
            for r in result_registers(ins):
                if written is not None:
                    warp.registers[r] = written
            if name == "LDGDEPBAR":  # copy groups count on scoreboard 0
                warp.scoreboards.setdefault(0, []).append(written)
            after = clock + 1
        warp.ready = after
        if name == "BAR" and (key := barrier_key(warp.role, ins)) is not None:
            own = self.arrivals(warp, key)
            own.append(clock)
            generation = len(own) - 1
            other = self.partner(warps, warp)
            if other is not None:
                theirs = self.arrivals(other, key)
                if ins.opcode.startswith("BAR.SYNC"):
                    if generation < len(theirs):
                        release = max(clock, theirs[generation]) + timing.barrier
                        warp.ready = max(after, release)
                    else:
                        warp.waiting = (key, generation, after)
                if other.waiting is not None and other.waiting[:2] == (key, generation):
                    _, _, other_after = other.waiting
                    other.ready = max(other_after, max(clock, theirs[generation]) + timing.barrier)
                    other.waiting = None
                    other.trace.passed[-1][-1] = other.ready
                    if other.pc == 0:  # the wait ended its iteration
                        other.trace.end[-1] = other.ready
        trace.passed[-1].append(warp.ready if warp.waiting is None else math.inf)
        warp.pc += 1
        if warp.pc == len(warp.code):
            warp.pc = 0
            warp.iteration += 1
            trace.end.append(warp.ready)

    def run(self, warps: list[Warp]) -> list[Trace]:
        while not all(w.done for w in warps):
            live = [w for w in warps if not w.done]
            times = [(self.earliest(w), k) for k, w in enumerate(live)]
            clock, k = min(times)
            if clock == math.inf:
                if any(w.done for w in warps):
                    break  # waiting for an iteration past the replay's last
                raise SystemExit(
                    "sass report: the replay's warps wait for each other at "
                    + ", ".join(f"{w.role}: {w.next.opcode} {w.waiting}" for w in live)
                )
            self.commit(warps, live[k], clock)
        return [w.trace for w in warps]


def replay(
    consumer: list[Instruction],
    producer: list[Instruction] | None,
    timing: Timing,
    iterations: int,
    prefetched: bool = False,
    stages: int = 2,
) -> list[Trace]:
    """The traces of `iterations` key blocks of both warps (the consumer's
    alone when there is no producer); `prefetched`: the producer's tile
    loads come from L2; `stages`: the key-tile pipeline's."""
    warps = [Warp("consumer", consumer, iterations)]
    if producer is not None:
        warps.append(Warp("producer", producer, iterations))
    return Replay(timing, prefetched, stages).run(warps)
