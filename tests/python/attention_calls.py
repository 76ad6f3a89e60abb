"""Attention calls built from a valid one, for the tests of the arguments and
inputs the operator refuses, checks on the device, or serves exactly.

Two ways to build a call. `valid_args` gives the raw operator's arguments for
the in-process tests (`call_raw`, `with_`). `make_call` gives a `Call` through
the package's function, and `CASES` lists what PyTorch users produce by
accident (misaligned views, values out of the kernels' ranges, stale and
foreign schedules, unusable scales, shapes the launch cannot take) with what
each must give: a refusal with a clear error, a loud failure on the device,
or the exact result; none faults or returns garbage. Every one of those cases
runs in a worker process (`run_case`, `worker_pool`), so that a case that
ends the process fails alone."""

from __future__ import annotations

import concurrent.futures
import math
import multiprocessing
from collections.abc import Callable
from dataclasses import dataclass

import torch
from attention_cases import DV, FLT_MAX, SCALE, Batch, check, make_batch

import quill_mla

# What a case must give: a host refusal before any work, a device-side
# assertion (then the device recovers after a reset), one about the schedule
# (whose report ends with the remedy), the exact result, or empty results.
REFUSED, DEVICE, SCHEDULE, EXACT, EMPTY = "refused", "device", "schedule", "exact", "empty"
DEVICE_ERROR = "device-side assert"
RECOMPUTE = "recompute get_mla_metadata for these key lengths"


@dataclass
class Call:
    """One attention call: its arguments, and the batch its exact result is
    computed from."""

    batch: Batch
    args: dict

    def with_(self, **changes) -> Call:
        return Call(self.batch, {**self.args, **changes})


def schedule(seqlens: torch.Tensor, rows: int, heads_k: int = 1):
    return quill_mla.get_mla_metadata(seqlens, rows, heads_k)


def make_call(device, lengths=(64, 100), batch: Batch | None = None) -> Call:
    batch = batch or make_batch(list(lengths), heads=16, seed=3)
    q, kcache = batch.q.to(device), batch.kcache.to(device)
    seqlens, table = batch.seqlens.to(device), batch.block_table.to(device)
    heads_k = kcache.shape[2]
    metadata, num_splits = schedule(seqlens, q.shape[1] * q.shape[2] // heads_k, heads_k)
    args = dict(
        q=q,
        kcache=kcache,
        vcache=kcache[..., :DV],
        head_size_v=DV,
        seqlens_k=seqlens,
        block_table=table,
        softmax_scale=SCALE,
        is_causal=False,
        tile_scheduler_metadata=metadata,
        num_splits=num_splits,
    )
    return Call(batch, args)


def offset_view(t: torch.Tensor, elements: int) -> torch.Tensor:
    """`t`'s values in a contiguous view that starts `elements` into a buffer."""
    buffer = torch.zeros(t.numel() + elements, dtype=t.dtype, device=t.device)
    view = buffer[elements:].view(t.shape)
    view.copy_(t)
    return view


def padded_view(t: torch.Tensor, width: int) -> torch.Tensor:
    """`t`'s values in a view of a buffer whose last dimension is `width` wide."""
    buffer = torch.zeros(*t.shape[:-1], width, dtype=t.dtype, device=t.device)
    view = buffer[..., : t.shape[-1]]
    view.copy_(t)
    return view


def with_cache(c: Call, kcache: torch.Tensor) -> Call:
    return c.with_(kcache=kcache, vcache=kcache[..., :DV])


def with_table_entry(c: Call, row: int, col: int, value: int) -> Call:
    table = c.args["block_table"].clone()
    table[row, col] = value
    return c.with_(block_table=table)


def stale(lengths: list[int], schedule_lengths: list[int]) -> Callable[[Call], Call]:
    """A batch of key lengths `lengths` called with the schedule made for
    `schedule_lengths`, as when a schedule outlives its decode step."""

    def change(c: Call) -> Call:
        d = c.args["q"].device
        fresh = make_call(d, lengths=lengths)
        made_for = torch.tensor(schedule_lengths, dtype=torch.int32, device=d)
        metadata, num_splits = schedule(made_for, 16)
        return fresh.with_(tile_scheduler_metadata=metadata, num_splits=num_splits)

    return change


def with_row(c: Call, part: int, values: list[int]) -> Call:
    metadata = c.args["tile_scheduler_metadata"].clone()
    metadata[part, : len(values)] = torch.tensor(values, dtype=torch.int32)
    return c.with_(tile_scheduler_metadata=metadata)


def foreign_schedule(c: Call) -> Call:
    """A schedule made for a larger batch: its first row runs on into
    sequence 2, which this batch does not have."""
    metadata = c.args["tile_scheduler_metadata"].clone()
    metadata[0, 2] = 2  # last_idx
    return c.with_(tile_scheduler_metadata=metadata)


def other_device_schedule(c: Call) -> Call:
    """The same lengths scheduled for a device of 20 multiprocessors: a
    different but valid cut of the same batch."""
    quill_mla.emulator.set_device(multiprocessor_count=20)
    metadata, num_splits = schedule(c.args["seqlens_k"], 16)
    quill_mla.emulator.set_device()
    return c.with_(tile_scheduler_metadata=metadata, num_splits=num_splits)


def many_key_heads(d) -> Call:
    c = make_call(d)
    heads_k = 65536
    kcache = c.args["kcache"].expand(-1, -1, heads_k, -1)
    q = c.args["q"][:, :, :1].expand(-1, -1, heads_k, -1)
    metadata, num_splits = schedule(c.args["seqlens_k"], 1, heads_k)
    return c.with_(
        q=q,
        kcache=kcache,
        vcache=kcache[..., :DV],
        tile_scheduler_metadata=metadata,
        num_splits=num_splits,
    )


def bad_splits(values: list[int]) -> Callable[[Call], Call]:
    return lambda c: c.with_(num_splits=torch.tensor(values, dtype=torch.int32))


def all_rows_empty(c: Call) -> Call:
    """Every row empty and each passing the chain on: the batch's end is
    never reached, so no sequence would be written."""
    rows = c.args["tile_scheduler_metadata"].shape[0]
    empty = torch.tensor([[0, 0, -1, 0, 0, 0, 0, 0]] * rows, dtype=torch.int32)
    return c.with_(tile_scheduler_metadata=empty)


def negative_length_schedule(c: Call) -> Call:
    schedule(torch.tensor([-5, 100], dtype=torch.int32), 16)
    return c


def on_meta(name: str) -> Callable[[Call], Call]:
    """One argument on the meta device, the others where they were."""
    return lambda c: c.with_(**{name: c.args[name].to("meta")})


def splits_past_the_rows(extra_slots: int) -> Callable[[Call], Call]:
    """Split offsets that give the last sequence all the split slots the work
    buffers have after the first sequence's one (batch_size + schedule rows),
    plus `extra_slots`: with 0 every offset is inside the buffers, but the
    sequence has one split more than the schedule has rows."""

    def change(c: Call) -> Call:
        rows = c.args["tile_scheduler_metadata"].shape[0]
        slots = len(c.args["seqlens_k"]) + rows
        return bad_splits([0, 1, slots + extra_slots])(c)

    return change


def two_key_heads_with_head_stride(elements: int) -> Callable[[Call], Call]:
    """A cache of two key heads whose rows are `elements` apart: the token
    stride (two rows) stays a multiple of 16 bytes, the head stride alone
    need not."""

    def change(c: Call) -> Call:
        two_heads = make_call(
            c.args["q"].device, batch=make_batch([64, 100], heads=16, heads_k=2, seed=3)
        )
        return with_cache(two_heads, padded_view(two_heads.args["kcache"], elements))

    return change


def vcache_other_page_stride(c: Call) -> Call:
    """The key cache on every other page of a pool and a value view of the
    pool's first pages: same data pointer, token and head strides; only the
    page stride differs."""
    kcache = c.args["kcache"]
    pool = torch.zeros(2 * kcache.shape[0], *kcache.shape[1:], dtype=kcache.dtype)
    pool[::2] = kcache
    return c.with_(kcache=pool[::2], vcache=pool[: kcache.shape[0], ..., :DV])


def misaligned_metadata(c: Call) -> Call:
    return c.with_(tile_scheduler_metadata=offset_view(c.args["tile_scheduler_metadata"], 1))


def past_capacity(page: int, over: int) -> Callable[[Call], Call]:
    """Sequence 1 fills every column of its block-table row, and its key length
    runs `over` tokens past them. The table is an allocation of its own, with
    nothing after that row: a kernel that walks past it reads outside the
    device's memory instead of failing at the length check."""

    def change(c: Call) -> Call:
        d = c.args["q"].device
        columns = 3
        batch = make_batch([page, columns * page], heads=16, seed=page, page=page)
        fresh = make_call(d, batch=batch)
        table = fresh.args["block_table"].clone()
        assert table.shape[1] == columns and table.untyped_storage().size() == table.nbytes
        seqlens = torch.tensor([page, columns * page + over], dtype=torch.int32, device=d)
        metadata, num_splits = schedule(seqlens, 16)
        return fresh.with_(
            block_table=table,
            seqlens_k=seqlens,
            tile_scheduler_metadata=metadata,
            num_splits=num_splits,
        )

    return change


def hand_schedule(
    lengths: list[int], rows: list[list[int]], splits: list[int]
) -> Callable[[Call], Call]:
    """A batch of key lengths `lengths` with a schedule written by hand: its
    rows (first sequence, first token, last sequence, end token, first split;
    where the next row starts: sequence, token, split) and split offsets."""

    def change(c: Call) -> Call:
        d = c.args["q"].device
        return make_call(d, lengths=lengths).with_(
            tile_scheduler_metadata=torch.tensor(rows, dtype=torch.int32, device=d),
            num_splits=torch.tensor(splits, dtype=torch.int32, device=d),
        )

    return change


# Sequence 0 whole, sequence 1 (three key blocks) in three splits, one per row.
THREE_SPLITS = [
    [0, 0, 0, 64, 0, 1, 0, 0],
    [1, 0, 1, 64, 0, 1, 64, 1],
    [1, 64, 1, 128, 1, 1, 128, 2],
    [1, 128, 1, 192, 2, 2, 0, 0],
]
# Sequences 0 and 1 whole; the last row records sequence 2 as the next to
# start, and no row covers it.
STOPS_SHORT = [[0, 0, 0, 64, 0, 1, 0, 0], [1, 0, 1, 100, 0, 2, 0, 0]]


def with_split_index(rows: list[list[int]], part: int, split: int) -> list[list[int]]:
    edited = [list(row) for row in rows]
    edited[part][4] = split
    return edited


def flat_with_its_k_scale(view: Callable[[torch.Tensor], torch.Tensor]) -> Callable[[Call], Call]:
    """A flat fp8 cache with its own k_scale, passed as `view` of it."""

    def change(c: Call) -> Call:
        d = c.args["q"].device
        batch = make_batch([64, 100], heads=16, seed=3, cache_format="fp8-flat")
        k_scale = torch.tensor([batch.k_scale], dtype=torch.float32, device=d)
        return make_call(d, batch=batch).with_(k_scale=view(k_scale))

    return change


def flat_with_k_scale(value: float) -> Callable[[Call], Call]:
    def change(c: Call) -> Call:
        d = c.args["q"].device
        batch = make_batch([64, 100], heads=16, seed=3, cache_format="fp8-flat")
        return make_call(d, batch=batch).with_(
            k_scale=torch.tensor([value], dtype=torch.float32, device=d)
        )

    return change


def grouped_call(c: Call) -> Call:
    d = c.args["q"].device
    return make_call(d, batch=make_batch([64, 100], heads=16, seed=3, cache_format="fp8-grouped"))


def all_on_meta(change: Callable[[Call], Call]) -> Callable[[Call], Call]:
    """The call `change` makes, with every tensor on the meta device."""

    def on(c: Call) -> Call:
        c = change(c)
        meta = {k: v.to("meta") if isinstance(v, torch.Tensor) else v for k, v in c.args.items()}
        return Call(c.batch, meta)

    return on


# How the entry points and fakes name the emulated device in their messages.
EMULATED_DEVICE = "the emulated device (a CPU tensor)"
CAPACITY_CHECK = "seqlen_k <= params.max_num_blocks_per_seq * params.page_block_size"
SCALE_MESSAGE = "softmax_scale must be a positive, finite float32 value"

# (name, the call from a valid one, what it must give, the message's start
# for a refusal or the failed check's text for a device assertion).
CASES: list[tuple[str, Callable, str, str]] = [
    # Alignment: the query is copied, the cache and the schedule refused.
    ("q-offset-one-element", lambda c: c.with_(q=offset_view(c.args["q"], 1)), EXACT, ""),
    ("q-row-of-580", lambda c: c.with_(q=padded_view(c.args["q"], 580)), EXACT, ""),
    # The other tensors are read through their strides, at any element
    # offset.
    (
        "block-table-rows-of-3-more",
        lambda c: c.with_(block_table=padded_view(c.args["block_table"], 5)),
        EXACT,
        "",
    ),
    (
        "block-table-offset-one-element",
        lambda c: c.with_(block_table=offset_view(c.args["block_table"], 1)),
        EXACT,
        "",
    ),
    (
        "seqlens-offset-one-element",
        lambda c: c.with_(seqlens_k=offset_view(c.args["seqlens_k"], 1)),
        EXACT,
        "",
    ),
    (
        "num-splits-offset-one-element",
        lambda c: c.with_(num_splits=offset_view(c.args["num_splits"], 1)),
        EXACT,
        "",
    ),
    (
        "k-scale-element-of-a-wider-tensor",
        flat_with_its_k_scale(lambda k: offset_view(k.repeat(3), 1)[1:2]),
        EXACT,
        "",
    ),
    (
        "kcache-offset-one-element",
        lambda c: with_cache(c, offset_view(c.args["kcache"], 1)),
        REFUSED,
        "kcache must start at a multiple of 16 bytes, got data pointer 0x",
    ),
    (
        "kcache-row-of-577",
        lambda c: with_cache(c, padded_view(c.args["kcache"], 577)),
        REFUSED,
        "kcache's token stride must be a multiple of 16 bytes, got 577 elements of 2 bytes",
    ),
    (
        "kcache-row-of-580",
        lambda c: with_cache(c, padded_view(c.args["kcache"], 580)),
        REFUSED,
        "kcache's token stride must be a multiple of 16 bytes, got 580 elements of 2 bytes",
    ),
    (
        "vcache-other-strides",
        lambda c: c.with_(
            vcache=c.args["kcache"].as_strided(c.args["vcache"].shape, (64 * 512, 512, 512, 1))
        ),
        REFUSED,
        "vcache must be the key cache itself: the same dtype and strides as kcache",
    ),
    (
        "vcache-other-page-stride",
        vcache_other_page_stride,
        REFUSED,
        "vcache must be the key cache itself: the same dtype and strides as kcache",
    ),
    (
        "vcache-other-dtype",
        lambda c: c.with_(vcache=c.args["kcache"].view(torch.float16)[..., :DV]),
        REFUSED,
        "vcache must be the key cache itself: the same dtype and strides as kcache",
    ),
    (
        "kcache-two-heads-head-stride-580",
        two_key_heads_with_head_stride(580),
        REFUSED,
        "kcache's head stride must be a multiple of 16 bytes, got 580 elements of 2 bytes",
    ),
    ("kcache-two-heads-head-stride-584", two_key_heads_with_head_stride(584), EXACT, ""),
    (
        "metadata-offset-one-element",
        misaligned_metadata,
        REFUSED,
        "tile_scheduler_metadata must start at a multiple of 16 bytes",
    ),
    # Shapes and sizes.
    (
        "metadata-3d",
        lambda c: c.with_(tile_scheduler_metadata=c.args["tile_scheduler_metadata"][:, :, None]),
        REFUSED,
        "tile_scheduler_metadata must have shape (num_sm_parts, 8), got 3 dimensions",
    ),
    (
        "metadata-1d",
        lambda c: c.with_(tile_scheduler_metadata=c.args["tile_scheduler_metadata"].flatten()),
        REFUSED,
        "tile_scheduler_metadata must have shape (num_sm_parts, 8), got 1 dimensions",
    ),
    (
        # Refused before work buffers for a million partitions are allocated.
        "metadata-million-rows",
        lambda c: c.with_(tile_scheduler_metadata=torch.zeros(10**6, 8, dtype=torch.int32)),
        REFUSED,
        "tile_scheduler_metadata must have between 1 and 160 rows, got 1000000",
    ),
    (
        "key-heads-65536",
        None,
        REFUSED,
        "kcache may have at most 65535 heads, got 65536",
    ),
    (
        "folded-rows-2^32",
        lambda c: c.with_(q=c.args["q"][:, :1, :1].expand(2, 2**16, 2**15, -1)),
        REFUSED,
        "q may have at most 2147483647 rows (batch_size x seqlen_q x num_heads), got 2 x 65536",
    ),
    (
        "block-table-2^25-columns",
        lambda c: c.with_(block_table=torch.empty(2, 2**25, dtype=torch.int32)),
        REFUSED,
        "block_table may have at most 33554431 columns (key lengths are 32-bit), got 33554432",
    ),
    ("no-query-heads", lambda c: c.with_(q=c.args["q"][:, :, :0]), EMPTY, ""),
    ("no-query-tokens", lambda c: c.with_(q=c.args["q"][:, :0]), EMPTY, ""),
    # Scale: a masked score must stay -inf after scaling.
    ("scale-zero", lambda c: c.with_(softmax_scale=0.0), REFUSED, SCALE_MESSAGE),
    ("scale-negative", lambda c: c.with_(softmax_scale=-SCALE), REFUSED, SCALE_MESSAGE),
    ("scale-nan", lambda c: c.with_(softmax_scale=math.nan), REFUSED, SCALE_MESSAGE),
    ("scale-inf", lambda c: c.with_(softmax_scale=math.inf), REFUSED, SCALE_MESSAGE),
    ("scale-below-float32", lambda c: c.with_(softmax_scale=1e-50), REFUSED, SCALE_MESSAGE),
    ("scale-above-float32", lambda c: c.with_(softmax_scale=1e39), REFUSED, SCALE_MESSAGE),
    # A float32 value whose base-2 form, softmax_scale * log2(e), is not.
    (
        "scale-above-float32-max-over-log2e",
        lambda c: c.with_(softmax_scale=FLT_MAX / math.log2(math.e) * (1 + 2.0**-20)),
        REFUSED,
        SCALE_MESSAGE,
    ),
    (
        "scale-float32-max",
        lambda c: c.with_(softmax_scale=FLT_MAX),
        REFUSED,
        SCALE_MESSAGE,
    ),
    # Device values out of range.
    (
        "page-negative",
        lambda c: with_table_entry(c, 0, 0, -1),
        DEVICE,
        "lowest >= 0 && highest < params.num_blocks",
    ),
    (
        "page-past-the-cache",
        lambda c: with_table_entry(c, 1, 1, c.args["kcache"].shape[0]),
        DEVICE,
        "lowest >= 0 && highest < params.num_blocks",
    ),
    (
        "seqlen-negative",
        lambda c: c.with_(seqlens_k=torch.tensor([-5, 100], dtype=torch.int32)),
        DEVICE,
        "seqlen_k >= 0",
    ),
    (
        "seqlen-past-the-block-table",
        lambda c: make_call(c.args["q"].device, lengths=[64, 100]).with_(
            seqlens_k=torch.tensor([64, 2 * 64 + 1], dtype=torch.int32)
        ),
        DEVICE,
        CAPACITY_CHECK,
    ),
    *(
        (
            f"seqlen-{over}-past-a-table-of-{page}-token-pages",
            past_capacity(page, over),
            DEVICE,
            CAPACITY_CHECK,
        )
        for page in (1, 16, 64, 256)
        for over in (1, 64)
    ),
    (
        "schedule-of-a-negative-length",
        negative_length_schedule,
        DEVICE,
        "seqlen >= 0",
    ),
    (
        "row-names-sequence-past-batch",
        lambda c: with_row(c, 0, [5, 0, 5, 64]),
        SCHEDULE,
        "span.first_idx <= params.batch_size",
    ),
    ("foreign-schedule", foreign_schedule, SCHEDULE, "span.last_idx < params.batch_size"),
    (
        # Row 2 holds sequence 1's second split, from token 64: starting at
        # 70 would add keys 64 to 69 twice.
        "row-starts-inside-a-block",
        lambda c: with_row(c, 2, [1, 70, 1, 100, 1]),
        SCHEDULE,
        "begin_token % kBlockN == 0",
    ),
    (
        "split-slots-past-work-buffers",
        bad_splits([0, 1, 500]),
        SCHEDULE,
        "split_end <= params.num_split_slots",
    ),
    (
        "split-slots-one-past-work-buffers",
        splits_past_the_rows(1),
        SCHEDULE,
        "split_end <= params.num_split_slots",
    ),
    (
        "splits-more-than-schedule-rows",
        splits_past_the_rows(0),
        SCHEDULE,
        "num_splits <= params.num_sm_parts",
    ),
    ("split-offsets-not-monotone", bad_splits([1, 0, 2]), SCHEDULE, "split_offset < split_end"),
    ("other-device-schedule", other_device_schedule, EXACT, ""),
    # Schedules that leave output rows unwritten. Rows 0 to 2 hold sequence
    # 0 whole, then sequence 1's splits 0 (tokens 0 to 63) and 1 (64 to 99).
    (
        # Row 0 starts at sequence 1: sequence 0 is never written.
        "row-skips-a-sequence",
        lambda c: with_row(c, 0, [1, 0, 1, 64, 0]),
        SCHEDULE,
        "kStartsWherePreviousRowEnded",
    ),
    ("all-rows-empty", all_rows_empty, SCHEDULE, "span.first_idx == params.batch_size"),
    (
        # Row 2 writes split 0 again, and split 1 is never written.
        "repeated-split-index",
        lambda c: with_row(c, 2, [1, 64, 1, 100, 0]),
        SCHEDULE,
        "piece.n_split_idx + 1 == num_splits",
    ),
    (
        # Sequence 1 claims three splits; its two pieces write two of them.
        "extra-split",
        bad_splits([0, 1, 4]),
        SCHEDULE,
        "piece.n_split_idx + 1 == num_splits",
    ),
    ("hand-made-three-splits", hand_schedule([64, 192], THREE_SPLITS, [0, 1, 4]), EXACT, ""),
    (
        # The middle split's row claims split 0 again: its start no longer
        # continues its predecessor's record, though the split index alone
        # fits the sequence's three splits.
        "middle-row-repeats-the-split-before",
        hand_schedule([64, 192], with_split_index(THREE_SPLITS, 2, 0), [0, 1, 4]),
        SCHEDULE,
        "span.links & kStartsWherePreviousRowEnded",
    ),
    (
        "last-row-stops-before-the-last-sequence",
        hand_schedule([64, 100, 50], STOPS_SHORT, [0, 1, 2, 3]),
        SCHEDULE,
        "span.links & (reaches_end ? kRecordsNextSequence : kRecordsRestOfLastPiece)",
    ),
    (
        # The same with an empty last row that passes the short record on.
        "empty-last-row-before-the-last-sequence",
        hand_schedule([64, 100, 50], [*STOPS_SHORT, [2, 0, 1, 0, 0, 2, 0, 0]], [0, 1, 2, 3]),
        SCHEDULE,
        "(!last_row || span.first_idx == params.batch_size)",
    ),
    # The flat fp8 layout's k_scale lives on the device: a value the folded
    # softmax scale cannot take stops the kernel.
    *(
        (f"k-scale-{name}", flat_with_k_scale(value), DEVICE, "k_scale > 0.0f")
        for name, value in [("nan", math.nan), ("zero", 0.0), ("negative", -1.0), ("inf", math.inf)]
    ),
    # The folded softmax scale is still normal, but code x k_scale would pass
    # the float32 range for the larger codes, and every output be NaN.
    *(
        (f"k-scale-{name}", flat_with_k_scale(value), DEVICE, "k_scale <= kMaxKeyScale")
        for name, value in [("1e38", 1e38), ("above-2^119", 2.0**119 * (1 + 2.0**-23))]
    ),
    # Stale schedules, made for the lengths of the step before.
    (
        "stale-whole-sequence-grew-a-block",
        stale([65, 128], [64, 128]),
        SCHEDULE,
        "piece.whole == (num_splits == 1)",
    ),
    (
        "stale-split-sequence-grew-a-block",
        stale([64, 129], [64, 128]),
        SCHEDULE,
        "piece.n_block_max == seq_blocks",
    ),
    (
        "stale-sequence-shrank",
        stale([64, 60], [64, 100]),
        SCHEDULE,
        "end_token <= seqlen_k",
    ),
    # Still consistent: the new token lands in the last, partly filled block.
    (
        "stale-grew-inside-its-last-block",
        stale([64, 101], [64, 100]),
        EXACT,
        "",
    ),
    # One argument on the meta device: the fake kernel, which the meta device
    # selects, refuses the mix as the entry point does, instead of returning
    # uninitialised results, naming the device the call runs on.
    *(
        (f"{name}-on-meta", on_meta(name), REFUSED, f"{name} must be on {EMULATED_DEVICE}")
        for name in (
            "q",
            "kcache",
            "vcache",
            "seqlens_k",
            "block_table",
            "tile_scheduler_metadata",
            "num_splits",
        )
    ),
    (
        "k-scale-on-meta",
        lambda c: on_meta("k_scale")(flat_with_k_scale(0.01)(c)),
        REFUSED,
        "k_scale must be a 1-element float32 tensor on the cache's device cpu, got Float of 1 "
        "elements on meta",
    ),
    (
        # Told to drop the scale, as the writer says, not that the cache is
        # not served.
        "16-bit-cache-with-k-scale",
        lambda c: c.with_(k_scale=torch.tensor([0.01])),
        REFUSED,
        "k_scale applies to the flat fp8 cache only (a BFloat16 cache of 576 channels holds the "
        "keys as they are): pass None",
    ),
    # What the real call refuses, a trace on the meta device refuses too.
    *(
        (f"all-meta-{name}", all_on_meta(change), REFUSED, message)
        for name, change, message in [
            (
                "grouped-cache-with-k-scale",
                lambda c: grouped_call(c).with_(k_scale=torch.tensor([0.01])),
                "k_scale is for the flat fp8 layout: a grouped cache (656 bytes per token) "
                "carries its own scales",
            ),
            (
                "16-bit-cache-with-k-scale",
                lambda c: c.with_(k_scale=torch.tensor([0.01])),
                "k_scale applies to the flat fp8 cache only (a BFloat16 cache of 576 channels "
                "holds the keys as they are): pass None",
            ),
            (
                "flat-cache-without-k-scale",
                lambda c: flat_with_k_scale(0.01)(c).with_(k_scale=None),
                "k_scale is required for a float8_e4m3fn cache of 576 channels (flat fp8)",
            ),
        ]
    ),
]


def build(name: str, device: torch.device) -> Call:
    _, change, _, _ = next(c for c in CASES if c[0] == name)
    if name == "key-heads-65536":
        return many_key_heads(device)
    return change(make_call(device))


def call(c: Call):
    args = dict(c.args)
    k_scale = args.pop("k_scale", None)
    return quill_mla.mha_fwd_kvcache_mla(*args.values(), k_scale=k_scale)


def run_case(name: str) -> str | None:
    """Runs one case in the worker; returns what went wrong, or None."""
    _, _, expect, message = next(c for c in CASES if c[0] == name)
    device = torch.device("cpu")
    # A case that failed leaves its sticky error behind; it must not fail the
    # next one too.
    quill_mla.emulator.reset()
    quill_mla.emulator.set_device()
    # Blocks in grid order on one worker: when several blocks trip checks,
    # the first fault, which the device keeps, is always the same one.
    quill_mla.emulator.set_scheduling(worker_threads=1)
    try:
        c = build(name, device)
        out, lse = call(c)
    except RuntimeError as error:
        text = str(error)
        if expect == REFUSED:
            first = text.splitlines()[0]
            return None if first.startswith(message) else f"refused with: {first}"
        if expect in (DEVICE, SCHEDULE):
            if DEVICE_ERROR not in text or message not in text:
                return f"device error without '{message}': {text}"
            if expect == SCHEDULE and not text.endswith(RECOMPUTE):
                return f"schedule error that does not end with '{RECOMPUTE}': {text}"
            quill_mla.emulator.reset()
            good = make_call(device)
            out, lse = call(good)
            check(good.batch, out, lse, SCALE, causal=False)
            return None
        return f"unexpected error: {text}"
    if expect == EMPTY:
        q = c.args["q"]
        b, s_q, h = q.shape[:3]
        if out.shape != (b, s_q, h, DV) or lse.shape != (b, h, s_q):
            return f"empty results of shapes {tuple(out.shape)}, {tuple(lse.shape)}"
        return None
    if expect != EXACT:
        return f"returned instead of {expect}"
    check(c.batch, out, lse, SCALE, causal=False)
    return None


def valid_args(device: torch.device, dtype: torch.dtype = torch.bfloat16, s_q: int = 1) -> dict:
    kcache = torch.zeros(4, 64, 1, 576, dtype=dtype, device=device)
    seqlens = torch.tensor([64, 100], dtype=torch.int32, device=device)
    metadata, num_splits = quill_mla.get_mla_metadata(seqlens, 16 * s_q, 1)
    return dict(
        q=torch.zeros(2, s_q, 16, 576, dtype=dtype, device=device),
        kcache=kcache,
        vcache=kcache[..., :512],
        head_size_v=512,
        seqlens_k=seqlens,
        block_table=torch.tensor([[0, 1], [2, 3]], dtype=torch.int32, device=device),
        softmax_scale=0.04,
        is_causal=False,
        tile_scheduler_metadata=metadata,
        num_splits=num_splits,
    )


def call_raw(backend, args: dict):
    return backend.ops.mha_fwd_kvcache_mla(*args.values())


def with_(args: dict, **changes) -> dict:
    return {**args, **changes}


def worker_pool():
    """One spawned worker for the cases, replaced when a case ends it: the
    body of each test module's module-scoped `worker` fixture."""
    context = multiprocessing.get_context("spawn")
    pool = [concurrent.futures.ProcessPoolExecutor(1, mp_context=context)]

    def run(name: str) -> str | None:
        try:
            return pool[0].submit(run_case, name).result(timeout=600)
        except concurrent.futures.process.BrokenProcessPool:
            pool[0] = concurrent.futures.ProcessPoolExecutor(1, mp_context=context)
            return "the case ended the worker process"

    yield run
    pool[0].shutdown()
