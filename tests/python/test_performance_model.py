"""The SASS report's performance model on small hand-written listings: the
floors and the replayed phases of a key block of known counts, the replay's
issue by stall counts and scoreboard waits (and by registers where a listing
has no control bits), copy groups and a late tile landing, the conversion
pipe's rate, the producer's load rounds, the naming of producer paths, the
L2 traffic of the query blocks that share a tile, and the schedule the model
replays for its predictions."""

from __future__ import annotations

import dataclasses
import importlib
import math

import pytest
from test_sass_report import listing, sass_report

model = sass_report.model
benchmarks = importlib.import_module("sass_report.benchmarks")
replay = importlib.import_module("sass_report.replay").replay


def code(source: str) -> list:
    return sass_report.parse_functions(listing("f", source))["f"]


SCORE = "HGMMA.64x64x16.F32.BF16 R152, gdesc[UR24], R152\n"
# 36 chained score MMAs, the last of them committing the group.
SCORES = SCORE * 35 + "HGMMA.64x64x16.F32.BF16 R152, gdesc[UR24], R152, gsb0\n"
VALUE = "HGMMA.64x256x16.F32.BF16 R24, R152, gdesc[UR20].tnspB, R24, gsb0\n"
COPY = "LDGSTS.E.BYPASS.LTC128B.128 [R161], desc[UR34][R152.64]\n"


# A consumer key block as the kernel's: 36 score MMAs (both operands from
# shared memory) and their wait, a softmax of `softmax` dependent adds, the
# hand-off, four value MMAs (probabilities from registers), the next tile's
# full barrier (its id in a register), the values' wait, the stage's
# release, one tail instruction.
def consumer(softmax: int = 10) -> str:
    return (
        "WARPGROUP.ARRIVE\n"
        + SCORES
        + "WARPGROUP.DEPBAR.LE gsb0, 0x0\n"
        + "FADD R1, R1, R2\n" * softmax
        + "BAR.ARV 0x1, 0x100\nWARPGROUP.ARRIVE\n"
        + VALUE * 4
        + "BAR.SYNC.DEFER_BLOCKING R8, 0x100\nWARPGROUP.DEPBAR.LE gsb0, 0x0\n"
        + "BAR.ARV R9, 0x100\nIADD3 R5, R5, -0x1, RZ\n"
    )


# The producer: its wait for the stage, 36 16-byte asynchronous copies of
# the next tile as one group, its receipt of the probabilities, its wait for
# the copies, the tile's publication, its value MMAs.
PRODUCER = (
    "BAR.SYNC.DEFER_BLOCKING R10, 0x100\n"
    + COPY * 36
    + "LDGDEPBAR\nBAR.SYNC.DEFER_BLOCKING 0x1, 0x100\nDEPBAR.LE SB0, 0x0\n"
    + "BAR.ARV R11, 0x100\nWARPGROUP.ARRIVE\n"
    + VALUE * 4
    + "WARPGROUP.DEPBAR.LE gsb0, 0x0\n"
)
CONSUMER = consumer()
HZ = model.TABLE_CLOCK_HZ


@pytest.fixture(scope="module")
def block() -> model.KeyBlock:
    return model.KeyBlock(code(CONSUMER), code(PRODUCER), 64 * 1152)


def test_floors_of_a_key_block(block):
    # A 64x64x16 MMA is 131,072 FLOP, 32 clocks at 4,096 FLOP per clock; a
    # 64x256x16 one 128 clocks; both warpgroups' value MMAs share the cores.
    assert block.tensor_clocks() == (36 * 32, 8 * 128)
    port = block.shared_bytes()
    # Score MMAs read A (64x16) and B (64x16) of 2 bytes; value MMAs B
    # (256x16) only; the copies land 16 bytes per lane of 4 warps.
    assert port["score MMA operands"] == 36 * 2 * 64 * 16 * 2
    assert port["value MMA operands"] == 8 * 256 * 16 * 2
    assert port["next tile's writes"] == 36 * 16 * 128
    assert port["probability exchange"] == 0
    floors = block.floors()
    assert floors["tensor cores"] == 2176
    assert floors["shared-memory port"] == (147_456 + 65_536 + 73_728) / 128
    assert floors["issue"] == 58 + 47
    assert floors["MUFU"] == 0
    assert floors["F2FP"] == 0
    assert block.global_load_bytes() == 73_728
    # The tile through the multiprocessor's ingest.
    for level in model.LEVELS:
        ingest = block.floors(level)["ingest"]
        assert ingest == 73_728 / model.INGEST_BYTES_PER_CLOCK.at(level)


@pytest.mark.parametrize("level", model.LEVELS)
def test_the_phases_add_up_to_the_replayed_block(block, level):
    phases = block.chain(level)
    assert list(phases) == [
        "to the first score MMA",
        "score MMAs and their wait",
        "softmax to the first hand-off",
        "to the next tile's wait",
        "the next tile's wait",
        "to the values' wait",
        "to the back edge",
    ]
    # The replay's steady state: the last block as long as the mean of the
    # last few, to a clock or two (the warps' slots alternate).
    assert sum(phases.values()) == pytest.approx(block.replayed(level), abs=2)
    # The score MMAs at the chained rate or the port (both operands from
    # shared memory: 4,096 B each, 32 clocks), then the drain.
    score = max(32 / model.HGMMA_RATE.at(level), 4096 / 128)
    assert phases["score MMAs and their wait"] >= 36 * score + model.HGMMA_LATENCY.at(level)
    # Without control bits each add waits for the one before, 4 clocks; the
    # arrival, which reads none of them, issues a clock after the last.
    assert phases["softmax to the first hand-off"] == 9 * model.ALU_LATENCY.value + 1
    # The block is the replay's unless a floor is longer.
    assert block.own_clocks(level) == max(block.replayed(level), *block.floors(level).values())


def hz_clocks(ns: float, hz: float) -> int:
    return math.ceil(ns * 1e-9 * hz)


@pytest.mark.parametrize(("softmax", "binds"), [(10, True), (900, False)])
def test_a_late_tile_landing_binds_the_block(softmax, binds):
    # The producer issues the copies when the consumer releases the stage,
    # a block before the consumer waits for them: with a short softmax the
    # tile lands after the consumer reaches its wait, and the block follows
    # the HBM latency in clocks (longer at the higher clock); with a long
    # one the consumer's own chain binds and the clock does not matter.
    block = model.KeyBlock(code(consumer(softmax)), code(PRODUCER), 64 * 1152)
    mid = model.HBM_LATENCY.mid
    tile = 73_728 / model.INGEST_BYTES_PER_CLOCK.mid
    landing = block.landing("mid")
    # One copy a clock asks faster than the ingest takes them: the tile
    # lands its latency plus its bytes at the ingest rate after the first.
    assert landing["landed"] - landing["first load"] == pytest.approx(hz_clocks(mid, HZ) + tile)
    assert landing["published"] > landing["landed"]
    slower = block.replayed("mid", 1.98e9) - block.replayed("mid", 1.83e9)
    if binds:
        assert landing["consumer passes"] > landing["consumer waits"]
        assert slower == hz_clocks(mid, 1.98e9) - hz_clocks(mid, 1.83e9)
    else:
        # Landed before the consumer reaches its wait: the wait is the
        # producer's publication behind the receipt of the probabilities.
        assert landing["consumer waits"] > landing["landed"]
        assert slower == 0


def test_a_copy_group_wait_counts_the_younger_groups():
    # Two groups of one copy each; `DEPBAR.LE SB0, 0x1` waits for the
    # older one only, `DEPBAR.LE SB0, 0x0` for both: the second copy lands
    # one copy's ingest after the first.
    source = COPY + "LDGDEPBAR\n" + COPY + "LDGDEPBAR\n"
    source += "DEPBAR.LE SB0, 0x1\nDEPBAR.LE SB0, 0x0\n"
    for ns in (300, 650):
        timing = dataclasses.replace(model.timing("mid", HZ), hbm_latency=hz_clocks(ns, HZ))
        (trace,) = replay(code(source), None, timing, 1)
        first = 0 + timing.hbm_latency + 2048 / timing.ingest_bytes_per_clock
        second = first + 2048 / timing.ingest_bytes_per_clock
        assert trace.issued[0][4:] == [math.ceil(first), math.ceil(second)]


@pytest.mark.parametrize(
    ("source", "issued"),
    [
        # ptxas' stalls: each instruction waits for its predecessor's count.
        ("FADD R1, R2, R3 | stall 4\nFADD R4, R5, R6 | stall 2\nFADD R7, R8, R9\n", [0, 4, 6]),
        # The same without control bits: independent, one a clock.
        ("FADD R1, R2, R3\nFADD R4, R5, R6\nFADD R7, R8, R9\n", [0, 1, 2]),
        # With control bits the registers do not hold an instruction back:
        # the stall count covers a fixed latency.
        ("FADD R1, R1, R2 | stall 1\nFADD R1, R1, R2 | stall 1\nFADD R1, R1, R2\n", [0, 1, 2]),
        ("FADD R1, R1, R2\nFADD R1, R1, R2\nFADD R1, R1, R2\n", [0, 4, 8]),
    ],
)
def test_the_replay_issues_by_the_stall_counts(source, issued):
    (trace,) = replay(code(source), None, model.timing("mid", HZ), 1)
    assert trace.issued[0] == issued


@pytest.mark.parametrize("level", model.LEVELS)
@pytest.mark.parametrize(
    ("second", "after"),
    [
        ("FMUL R3, R1, R4 | wait 1", "exponential"),  # waits for scoreboard 1
        ("FMUL R3, R1, R4 | wait 2", "stall"),  # another scoreboard: no wait
        ("FMUL R3, R1, R4", "exponential"),  # no control bits: its source register
    ],
)
def test_a_scoreboard_wait_holds_the_consumer_of_a_result(level, second, after):
    first = "MUFU.EX2 R1, R2 | stall 1, write 1" if "|" in second else "MUFU.EX2 R1, R2"
    (trace,) = replay(code(f"{first}\n{second}\n"), None, model.timing(level, HZ), 1)
    expected = model.MUFU_LATENCY.at(level) if after == "exponential" else 1
    assert trace.issued[0] == [0, expected]


@pytest.mark.parametrize(
    ("role", "text", "key"),
    [
        # A tile's barriers have the stage's id in a register: the consumer
        # waits for the tile full and releases it empty, the producer the
        # other way round.
        ("consumer", "BAR.SYNC.DEFER_BLOCKING R8, 0x100", "tile full"),
        ("consumer", "BAR.ARV R9, 0x100", "tile empty"),
        ("producer", "BAR.SYNC.DEFER_BLOCKING R10, 0x100", "tile empty"),
        ("producer", "BAR.ARV R11, 0x100", "tile full"),
        ("producer", "BAR.SYNC.DEFER_BLOCKING 0x1, 0x100", "1"),
        ("consumer", "BAR.SYNC.DEFER_BLOCKING 0x0", "0"),  # the whole block
        ("consumer", "BAR.SYNC.DEFER_BLOCKING 0x5, 0x80", None),  # one warpgroup only
    ],
)
def test_barriers_pair_the_warpgroups_by_what_they_name(role, text, key):
    (ins,) = code(text)
    assert importlib.import_module("sass_report.replay").barrier_key(role, ins) == key


@pytest.mark.parametrize(
    ("source", "flagged"),
    [
        ("MUFU.EX2 R1, R2 | write 1\nFMUL R3, R1, R4 | wait 1\n", []),
        ("MUFU.EX2 R1, R2 | write 1\nFMUL R3, R1, R4 | wait 2\n", [1]),
        # Overwriting a pending result needs the wait too.
        ("MUFU.EX2 R1, R2 | write 1\nMOV R1, R4\nFMUL R3, R1, R4 | wait 1\n", [1]),
        # A wait clears the scoreboard for the rest of the path.
        ("LDS R1, [R2] | write 0\nFADD R5, R6, R7 | wait 0\nFMUL R3, R1, R4\n", []),
    ],
)
def test_reads_of_pending_results_must_wait_for_them(source, flagged):
    instructions = code(source.replace("MOV R1, R4\n", "MOV R1, R4 | stall 1\n"))
    found = importlib.import_module("sass_report.replay").unwaited_reads(instructions)
    assert [instructions.index(i) for i in found] == flagged


@pytest.mark.parametrize("level", model.LEVELS)
def test_conversions_go_at_the_conversion_pipe_rate(level):
    # ptxas issues them a clock apart; the pipe takes one every F2FP_CLOCKS.
    source = "F2FP.BF16.F32.PACK_AB R10, R100, R101 | stall 1\n" * 64
    (trace,) = replay(code(source), None, model.timing(level, HZ), 1)
    assert trace.issued[0][-1] == 63 * model.F2FP_CLOCKS.at(level)


def converting_block(conversions: int) -> model.KeyBlock:
    """A producer that converts the next tile (F2FP, in program order)
    before it receives the probabilities, as the fp8 producers do."""
    producer = (
        "BAR.SYNC.DEFER_BLOCKING R10, 0x100\n"
        + "F2FP.BF16.F32.PACK_AB R10, R100, R101 | stall 1\n" * conversions
        + "BAR.SYNC.DEFER_BLOCKING 0x1, 0x100\nBAR.ARV R11, 0x100\nWARPGROUP.ARRIVE\n"
        + VALUE * 4
        + "WARPGROUP.DEPBAR.LE gsb0, 0x0\n"
    )
    return model.KeyBlock(code(CONSUMER), code(producer), 64 * 576)


@pytest.mark.parametrize("level", ["mid", "high"])
def test_an_f2fp_bound_producer_binds_the_block(level):
    short, long = (converting_block(n).replayed(level) for n in (800, 900))
    # Each conversion more adds the pipe's clocks to the block.
    assert long - short == 100 * model.F2FP_CLOCKS.at(level)
    assert converting_block(900).floors(level)["F2FP"] == 900 * model.F2FP_CLOCKS.at(level)
    # A short conversion hides under the consumer's scores.
    assert converting_block(10).replayed(level) == converting_block(20).replayed(level)


def parts_block(second_part: int) -> model.KeyBlock:
    """A key block whose probabilities leave in two parts: two value MMAs of
    each warpgroup behind each, and `second_part` dependent adds (its
    exponentials) in the consumer between the two hand-offs; the producer
    copies nothing."""
    consumer = (
        "WARPGROUP.ARRIVE\n"
        + SCORES
        + "WARPGROUP.DEPBAR.LE gsb0, 0x0\n"
        + "FADD R1, R1, R2\n" * 10
        + "BAR.ARV 0x1, 0x100\nWARPGROUP.ARRIVE\n"
        + VALUE * 2
        + "FADD R3, R3, R4\n" * second_part
        + "BAR.ARV 0x2, 0x100\nWARPGROUP.ARRIVE\n"
        + VALUE * 2
        + "BAR.SYNC.DEFER_BLOCKING R8, 0x100\nWARPGROUP.DEPBAR.LE gsb0, 0x0\n"
        + "BAR.ARV R9, 0x100\nIADD3 R5, R5, -0x1, RZ\n"
    )
    producer = (
        "BAR.SYNC.DEFER_BLOCKING R10, 0x100\n"
        + "BAR.SYNC.DEFER_BLOCKING 0x1, 0x100\nWARPGROUP.ARRIVE\n"
        + VALUE * 2
        + "BAR.SYNC.DEFER_BLOCKING 0x2, 0x100\nBAR.ARV R11, 0x100\nWARPGROUP.ARRIVE\n"
        + VALUE * 2
        + "WARPGROUP.DEPBAR.LE gsb0, 0x0\n"
    )
    return model.KeyBlock(code(consumer), code(producer), 64 * 1152)


@pytest.mark.parametrize("level", model.LEVELS)
def test_value_mmas_behind_a_later_part_wait_for_it(level):
    # A short second part hides under the first part's MMAs.
    assert parts_block(10).replayed(level) == parts_block(20).replayed(level)
    # A long one holds back the MMAs behind it: each add of the part shows
    # in the block, four clocks each.
    long, longer = (parts_block(n).replayed(level) for n in (400, 500))
    assert long > parts_block(10).replayed(level)
    assert longer - long == 100 * model.ALU_LATENCY.value


@pytest.mark.parametrize(
    ("source", "clocks"),
    [
        ("FADD R1, R2, R3\n" * 5, 4 + 4),  # independent: one a clock, the last ready 4 later
        ("FADD R1, R1, R2\n" * 5, 5 * 4),  # each waits for the one before
    ],
)
def test_in_order_issue_waits_for_sources(source, clocks):
    assert model.in_order_clocks(code(source), "mid") == clocks


def test_in_order_issue_waits_for_the_pipe():
    # MUFU takes a warp's instruction every 8 clocks: the third starts at 16
    # and its result is ready the exponential's latency later.
    source = "MUFU.EX2 R1, R2\nMUFU.EX2 R3, R4\nMUFU.EX2 R5, R6\n"
    assert model.in_order_clocks(code(source), "mid") == 2 * 8 + model.MUFU_LATENCY.mid


def test_load_rounds_count_waits_on_the_paths_own_loads():
    source = """
        LDG.E R9, desc[UR4][R2.64]      # a page read: waited for in a later key block
        LDG.E.64 R10, desc[UR4][R2.64]
        LDG.E.64 R12, desc[UR4][R4.64]
        F2FP.F16.E4M3.UNPACK_B R20, R11  # first wait: both loads before it
        F2FP.F16.E4M3.UNPACK_B R21, R12
        LDG.E.64 R14, desc[UR4][R6.64]
        HADD2.F32 R22, -RZ, R15.H0_H0    # second wait
        ST.E.128 desc[UR4][R8.64], R20
    """
    assert model.load_rounds(code(source)) == 2


def test_producer_paths_that_load_into_registers_are_named_by_what_they_load():
    # The fp8 producers load their codes with LDG.64 and have no LDGSTS; a
    # 32-bit LDG is the read of the page after the next tile.
    tile = "LDG.E.64 R10, desc[UR4][R2.64]\nST.E.128 desc[UR4][R8.64], R20\n" * 2
    page = "LDG.E R9, desc[UR4][R6.64]\n"
    rest = "BAR.SYNC.DEFER_BLOCKING 0x1, 0x100\nLDS.64 R2, [R3]\n"
    paths = [
        sass_report.IterationPath((k,), code(text))
        for k, text in enumerate((tile + page + rest, tile + rest, rest))
    ]
    named = {name: path.blocks for name, _, path in sass_report.name_paths(1, paths)}
    assert named == {"steady": (0,), "next tile": (1,), "last": (2,)}


def test_producer_paths_are_labelled_by_what_they_multiply_and_publish():
    # The output's rescale multiplies the value MMAs' accumulators; the
    # grouped producer's group scales multiply registers of their own; the
    # first block of a piece publishes a tile before its first receipt.
    copies = "LDGSTS.E.BYPASS.LTC128B.128 [R161], desc[UR34][R152.64]\nLDG.E R9, desc[UR4][R6.64]\n"
    receipt = "BAR.SYNC.DEFER_BLOCKING 0x1, 0x100\n"
    scales = "FMUL R200, R200, R201\n" * 256
    rescale = "".join(f"FMUL R{24 + k}, R{24 + k}, R158\n" for k in range(128))
    publish = "BAR.ARV R22, 0x100\n"
    tail = "WARPGROUP.ARRIVE\n" + VALUE + "WARPGROUP.DEPBAR.LE gsb0, 0x0\n"
    texts = {
        "steady": copies + scales + receipt + tail,
        "steady +rescale": copies + scales + receipt + rescale + tail,
        "steady +first tile": copies + publish + receipt + tail,
        "steady +first tile #2": copies + publish + "NOP\nIADD3 R1, R1, 0x1, RZ\n" + receipt + tail,
        "steady +first tile +rescale": copies + publish + receipt + rescale + tail,
    }
    paths = [sass_report.IterationPath((k,), code(t)) for k, t in enumerate(texts.values())]
    named = {name: path.blocks[0] for name, _, path in sass_report.name_paths(1, paths)}
    assert named == {name: k for k, name in enumerate(texts)}


@pytest.mark.parametrize(
    ("seqlens", "partitions", "parts", "pieces_of"),
    [
        # 10 + 5 and 1 + 5 cost units; budget ceil(21 / 2) + 5 = 16 each.
        ([640, 64], 2, [(10, 1), (1, 1)], [1, 1]),
        # 20 + 5 units, budget 13 + 5: the first partition takes 13 blocks.
        ([1280], 2, [(13, 1), (7, 1)], [2]),
    ],
)
def test_schedule_cuts_sequences_by_budget(seqlens, partitions, parts, pieces_of):
    assert model.schedule(seqlens, partitions) == (parts, pieces_of)


@pytest.mark.parametrize(
    ("heads", "partitions", "key_blocks", "pieces", "split"),
    [
        # What get_mla_metadata builds on the emulated device with 132
        # multiprocessors for 128 sequences of 4096 tokens.
        (128, 66, (128, 128), (2, 2), 0),
        (256, 33, (227, 253), (4, 5), 29),
        (64, 132, (64, 64), (1, 1), 0),
    ],
)
def test_schedule_of_the_predicted_shapes(heads, partitions, key_blocks, pieces, split):
    assert model.partitions_for(heads) == partitions
    parts, pieces_of = model.schedule([4096] * 128, partitions)
    busy = [p for p in parts if p[0]]
    assert (min(b for b, _ in busy), max(b for b, _ in busy)) == key_blocks
    assert (min(p for _, p in busy), max(p for _, p in busy)) == pieces
    assert sum(1 for n in pieces_of if n > 1) == split


def test_a_memory_bound_step_takes_its_bytes_at_the_reachable_bandwidth(block):
    shape = model.Shape("16 heads", "bf16", 128, 4096, 16, 1)
    rows = 128 * 16
    moved = 128 * 4096 * 1152 + rows * 576 * 2 + rows * (512 * 2 + 4)
    step = model.predict(shape, block, "low", 1.83e9)
    assert step["MB"] == pytest.approx(moved / 1e6)
    # 64 key blocks of about 2,400 clocks are 84 us: HBM binds; no split, so
    # the combine adds its launch only.
    expected = moved / (3.35e12 * model.HBM_EFFICIENCY.low) * 1e6 + model.COMBINE_GAP.low
    assert step["bound"] == "HBM"
    assert step["us"] == pytest.approx(expected)
    assert step["% HBM"] == pytest.approx(100 * moved / expected / 3.35e6)


@pytest.mark.parametrize(
    ("heads", "s_q", "sparse", "readers"),
    [
        (16, 1, False, 1),
        (64, 1, False, 1),
        (64, 2, False, 2),
        (128, 1, False, 2),  # the two query blocks of a key head
        (128, 2, False, 4),
        (128, 4, False, 8),
        (128, 1, True, 2),  # each query token's own rows, two blocks of heads
    ],
)
def test_the_query_blocks_of_a_key_head_each_read_its_tile(heads, s_q, sparse, readers):
    shape = model.Shape("", "bf16", 128, 4096, heads, s_q, sparse)
    assert model.readers(shape) == readers
    # A block too short to bind: the step is the longer of HBM and L2.
    fast = model.KeyBlock(code("IADD3 R5, R5, -0x1, RZ\n"), code("NOP\nEXIT\n"), 64 * 1152)
    step = model.predict(shape, fast, "mid", 1.83e9)
    moved = model.step_bytes(shape, 1152)
    through_l2 = sum(moved.values()) + (readers - 1) * moved["cache"]
    assert step["l2 us"] == pytest.approx(through_l2 / model.L2_TO_SM_BYTES_PER_S.mid * 1e6)
    assert step["bound"] == ("L2" if step["l2 us"] > step["hbm us"] else "HBM")
    if readers >= 4:
        assert step["bound"] == "L2"


def test_benchmark_kernels_must_hold_the_instruction_they_measure():
    kernels = {
        "f2fp_e4m3_kernel": "F2FP.F16.E4M3.UNPACK_B R9, R9",
        "f2fp_bf16_kernel": "F2FP.BF16.F32.PACK_AB R9, R10, R9",
        "l2_round_trip_kernel": "LDG.E R4, desc[UR4][R4.64]",  # a 4-byte load only
        "hgmma_chain_kernel": "@!PT HGMMA.64x64x16.F32.BF16 R24, gdesc[UR4], R24",  # never runs
        "hbm_stream_kernel": "LDG.E.128 R4, desc[UR4][R2.64]",
        "tile_landing_kernel": "LDG.E.128 R4, desc[UR4][R2.64]",  # rows loaded, not bulk-copied
        "l2_readers_kernel": "UBLKCP.S.G [UR8], [UR4], UR6",
        "sustained_clock_kernel": "HGMMA.64x64x16.F32.BF16 R24, gdesc[UR4], R24, gsb0",
    }
    sass = "".join(
        listing(f"_ZN22quill_model_benchmarks{k}Ev", f"{i}\nEXIT\n") for k, i in kernels.items()
    )
    assert benchmarks.sass_problems(sass) == [
        "quill_model_benchmarks: l2_round_trip_kernel holds no LDG.E.128",
        "quill_model_benchmarks: hgmma_chain_kernel holds no HGMMA.64x64x16.F32.BF16",
        "quill_model_benchmarks: tile_landing_kernel holds no UBLKCP.S.G",
    ]
    assert benchmarks.sass_problems("") == [f"quill_model_benchmarks: no {k}" for k in kernels]


def test_benchmark_figures_are_read_in_the_model_units():
    output = "figure hgmma_chain_clocks 40.00\nfigure hbm_read_bytes_per_s 3.015e+12\nnoise 1 2\n"
    figures = benchmarks.parse_figures(output)
    assert figures == {"hgmma_chain_clocks": 40.0, "hbm_read_bytes_per_s": 3.015e12}
    lines = benchmarks.beside_assumptions(figures)
    # 32 clocks at the dense rate; 3.015 of 3.35 TB/s.
    assert lines[0].startswith("chained HGMMA 64x64x16: 40.0 clocks each, 0.80 x peak")
    assert lines[1].startswith("streaming reads from HBM: 3.02 TB/s, 0.90 x peak")
    hbm = model.HBM_EFFICIENCY
    assert f"assumed {hbm.low:g} / {hbm.mid:g} / {hbm.high:g} x peak (reachable HBM" in lines[1]


def test_a_measured_tile_landing_is_set_beside_the_models_latency_and_ingest():
    """The landing benchmark's clocks beside latency x clock + bytes / ingest,
    at the sustained clock the benchmarks measured."""
    figures = {"tile_landing_clocks": 2500.0, "sustained_clock_hz": 1.8e9}
    (clock_line, landing) = benchmarks.beside_assumptions(figures)
    assert clock_line.startswith("sustained clock with the tensor cores and HBM busy: 1.800 GHz")
    predicted = [
        model.HBM_LATENCY.at(level) * 1e-9 * 1.8e9 + 73728 / model.INGEST_BYTES_PER_CLOCK.at(level)
        for level in model.LEVELS
    ]
    assert " / ".join(f"{p:.0f}" for p in predicted) in landing
    assert landing.startswith("16-bit key tile (73,728 B in 64 bulk copies)")
    assert "2500 clocks" in landing and "at 1.80 GHz" in landing
