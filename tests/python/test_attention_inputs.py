"""What the attention operator does with inputs it accepts: odd inputs that
PyTorch users produce by accident (views at any offset and stride, empty
shapes, schedules of another device or cut by hand) give the exact result;
values only the device can check (pages, key lengths, stale and foreign
schedules, k_scale) fail loudly there, and the device recovers. Each of those
cases runs in a worker process (attention_calls). Also the results' layout
and shapes whose grid takes more than one wave."""

from __future__ import annotations

import pytest
import torch
from attention_calls import (
    CASES,
    REFUSED,
    SCALE,
    call,
    call_raw,
    check,
    make_batch,
    make_call,
    valid_args,
    with_,
    worker_pool,
)

import quill_mla

worker = pytest.fixture(scope="module", name="worker")(worker_pool)


@pytest.mark.parametrize("name", [c[0] for c in CASES if c[2] != REFUSED])
def test_bad_input(worker, name) -> None:
    if quill_mla.emulated_ops is None:
        pytest.skip("needs the emulated device")
    problem = worker(name)
    assert problem is None, problem


@pytest.mark.parametrize(
    "sm_count, heads, heads_k",
    [
        (1, 128, 1),  # two query blocks on one multiprocessor
        (4, 5, 5),  # more key heads than multiprocessors
    ],
)
def test_more_query_blocks_than_multiprocessors(backend, sm_count, heads, heads_k) -> None:
    # The schedule gives such shapes one partition; the attention grid then
    # takes more than one wave.
    backend.require_multiprocessors(sm_count)
    batch = make_batch([64, 0, 100], heads=heads, heads_k=heads_k, seed=heads)
    c = make_call(backend.device, batch=batch)
    assert c.args["tile_scheduler_metadata"].shape == (1, 8)
    out, lse = call(c)
    check(batch, out.cpu(), lse.cpu(), SCALE, causal=False)


def test_results_unfold_to_the_callers_layout(backend) -> None:
    args = valid_args(backend.device, s_q=2)
    out, lse = call_raw(backend, args)
    assert out.shape == (2, 2, 16, 512) and out.is_contiguous()
    assert lse.shape == (2, 16, 2) and lse.stride() == (32, 1, 16)


def test_grouped_rows_may_be_float8_e4m3fn(backend) -> None:
    # The same 656 bytes viewed as float8_e4m3fn are the grouped layout too.
    args = valid_args(backend.device)
    grouped = torch.zeros(4, 64, 1, 656, dtype=torch.uint8, device=backend.device)
    grouped[..., 512:528] = torch.ones(4, dtype=torch.float32).view(torch.uint8)
    results = [
        quill_mla.mha_fwd_kvcache_mla(*with_(args, kcache=k, vcache=k[..., :512]).values())
        for k in (grouped, grouped.view(torch.float8_e4m3fn))
    ]
    assert torch.equal(results[0][0], results[1][0]) and torch.equal(results[0][1], results[1][1])


@pytest.mark.parametrize("page", [1, 16, 64, 128])
def test_block_table_columns_past_a_sequence_are_never_read(backend, page: int) -> None:
    """Padding the unused columns with -1 changes nothing: no kernel reads
    past a sequence's last page, whatever the page size."""
    torch.manual_seed(page)
    lengths, heads = [100, 37], 16
    columns = (max(lengths) + page - 1) // page + 2
    kcache = torch.randn(2 * columns, page, 1, 576, dtype=torch.bfloat16, device=backend.device)
    q = torch.randn(2, 1, heads, 576, dtype=torch.bfloat16, device=backend.device)
    seqlens = torch.tensor(lengths, dtype=torch.int32, device=backend.device)
    table = torch.arange(2 * columns, dtype=torch.int32, device=backend.device).view(2, columns)
    padded = table.clone()
    for b, length in enumerate(lengths):
        padded[b, (length + page - 1) // page :] = -1
    schedule = quill_mla.get_mla_metadata(seqlens, heads, 1)
    results = [
        quill_mla.mha_fwd_kvcache_mla(q, kcache, None, 512, seqlens, t, 0.1, True, *schedule)
        for t in (table, padded)
    ]
    assert all(torch.equal(a, b) for a, b in zip(*results, strict=True))
