"""The SASS report's performance model on small hand-written listings: the
floors and the critical path of a key block of known counts, the in-order
issue of dependent and independent instructions, the producer's load rounds,
the naming of producer paths that load the tile into registers, and the
schedule the model replays for its predictions."""

from __future__ import annotations

import importlib

import pytest
from test_sass_report import listing, sass_report

model = sass_report.model
benchmarks = importlib.import_module("sass_report.benchmarks")


def code(source: str) -> list:
    return sass_report.parse_functions(listing("f", source))["f"]


SCORE = "HGMMA.64x64x16.F32.BF16 R152, gdesc[UR24], R152\n"
VALUE = "HGMMA.64x256x16.F32.BF16 R24, R152, gdesc[UR20].tnspB, R24\n"
# A consumer key block: the barrier and the arrive, 36 score MMAs (both operands
# from shared memory), a softmax of ten dependent adds, the hand-off, four
# value MMAs (probabilities from registers), one tail instruction.
CONSUMER = (
    "BAR.SYNC.DEFER_BLOCKING 0x0\nWARPGROUP.ARRIVE\n"
    + SCORE * 36
    + "WARPGROUP.DEPBAR.LE gsb0, 0x0\n"
    + "FADD R1, R1, R2\n" * 10
    + "BAR.ARV 0x1, 0x100\nWARPGROUP.ARRIVE\n"
    + VALUE * 4
    + "WARPGROUP.DEPBAR.LE gsb0, 0x0\nIADD3 R5, R5, -0x1, RZ\n"
)
# The producer: 36 16-byte asynchronous copies of the next tile, its value MMAs.
PRODUCER = (
    "LDGSTS.E.BYPASS.LTC128B.128 [R161], desc[UR34][R152.64]\n" * 36
    + "WARPGROUP.ARRIVE\n"
    + VALUE * 4
    + "WARPGROUP.DEPBAR.LE gsb0, 0x0\n"
)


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
    assert floors["issue"] == 57 + 42
    assert floors["MUFU"] == 0
    assert block.global_load_bytes() == 73_728


@pytest.mark.parametrize("level", model.LEVELS)
def test_the_chain_adds_its_phases(block, level):
    bar = model.BARRIER_LATENCY.at(level)
    drain = model.HGMMA_LATENCY.at(level)
    alu = model.ALU_LATENCY.value
    # The score phase: the tensor cores at the chained rate, or the port
    # with the share of the next tile's landings that falls into it.
    scores = max(
        1152 / model.HGMMA_RATE.at(level),
        (147_456 + model.LANDING_OVERLAP.at(level) * 73_728) / 128,
    )
    phases = block.chain(level)
    assert phases["head and its wait"] == 2 + bar  # the barrier, the arrive
    assert phases["scores"] == pytest.approx(scores + drain)
    assert phases["softmax to the hand-off"] == 10 * alu  # each add waits for the one before
    # The consumer does not wait at the barrier it arrives at: its own value
    # MMAs follow the arrive (one issue), the producer's a barrier later.
    assert phases["hand-off"] == 1
    assert phases["values"] == 1024 + drain
    assert phases["tail"] == alu
    expected = 2 + bar + scores + drain + 10 * alu + 1 + 1024 + drain + alu
    assert sum(phases.values()) == pytest.approx(expected)
    # No load waits: the producer's path is both warps' issue and a barrier.
    assert block.producer_clocks(level) == 57 + 42 + bar
    assert block.clocks(level) == pytest.approx(max(expected, 2240))


def parts_block(second_part: int) -> model.KeyBlock:
    """A key block whose probabilities leave in two parts: two value MMAs of
    each warpgroup behind each, and `second_part` dependent adds (its
    exponentials) in the consumer between the two hand-offs."""
    consumer = (
        "BAR.SYNC.DEFER_BLOCKING 0x4, 0x100\nWARPGROUP.ARRIVE\n"
        + SCORE * 36
        + "WARPGROUP.DEPBAR.LE gsb0, 0x0\n"
        + "FADD R1, R1, R2\n" * 10
        + "BAR.ARV 0x1, 0x100\nWARPGROUP.ARRIVE\n"
        + VALUE * 2
        + "FADD R3, R3, R4\n" * second_part
        + "BAR.ARV 0x2, 0x100\nWARPGROUP.ARRIVE\n"
        + VALUE * 2
        + "WARPGROUP.DEPBAR.LE gsb0, 0x0\nIADD3 R5, R5, -0x1, RZ\n"
    )
    producer = (
        "LDGSTS.E.BYPASS.LTC128B.128 [R161], desc[UR34][R152.64]\n" * 36
        + "BAR.SYNC.DEFER_BLOCKING 0x1, 0x100\nWARPGROUP.ARRIVE\n"
        + VALUE * 2
        + "BAR.SYNC.DEFER_BLOCKING 0x2, 0x100\nWARPGROUP.ARRIVE\n"
        + VALUE * 2
        + "WARPGROUP.DEPBAR.LE gsb0, 0x0\n"
    )
    return model.KeyBlock(code(consumer), code(producer), 64 * 1152)


@pytest.mark.parametrize("level", model.LEVELS)
def test_value_mmas_behind_a_later_part_wait_for_it(level):
    drain = model.HGMMA_LATENCY.at(level)
    # A short second part hides under the first part's MMAs: the phase is
    # the tensor cores' 1,024 clocks.
    assert parts_block(10).chain(level)["values"] == 1024 + drain
    # A long one holds back the MMAs behind it: each add of the part shows
    # in the phase, four clocks each.
    long, longer = (parts_block(n).chain(level)["values"] for n in (400, 500))
    assert long > 1024 + drain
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
    # 64 key blocks of 2,321 clocks are 81 us: HBM binds; no split, so the
    # combine adds its launch only.
    expected = moved / 3.35e12 * 1e6 + model.COMBINE_GAP.low
    assert step["us"] == pytest.approx(expected)
    assert step["% HBM"] == pytest.approx(100 * moved / expected / 3.35e6)


def test_benchmark_kernels_must_hold_the_instruction_they_measure():
    kernels = {
        "f2fp_e4m3_kernel": "F2FP.F16.E4M3.UNPACK_B R9, R9",
        "f2fp_bf16_kernel": "F2FP.BF16.F32.PACK_AB R9, R10, R9",
        "l2_round_trip_kernel": "LDG.E R4, desc[UR4][R4.64]",  # a 4-byte load only
        "hgmma_chain_kernel": "@!PT HGMMA.64x64x16.F32.BF16 R24, gdesc[UR4], R24",  # never runs
        "hbm_stream_kernel": "LDG.E.128 R4, desc[UR4][R2.64]",
    }
    sass = "".join(
        listing(f"_ZN22quill_model_benchmarks{k}Ev", f"{i}\nEXIT\n") for k, i in kernels.items()
    )
    assert benchmarks.sass_problems(sass) == [
        "quill_model_benchmarks: l2_round_trip_kernel holds no LDG.E.128",
        "quill_model_benchmarks: hgmma_chain_kernel holds no HGMMA.64x64x16.F32.BF16",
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
    assert "assumed 1 / 0.9 / 0.8 x peak (reachable HBM bandwidth)" in lines[1]
