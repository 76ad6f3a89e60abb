"""The attention operator against a float64 reference: paged cache, folding,
splits, causal rows, both element types."""

from __future__ import annotations

import math
from dataclasses import dataclass

import pytest
import torch

import quill_mla

D, DV, PAGE = 576, 512, 64

# Rounding to T: P is rounded before it multiplies V (relative 2^-9 at most,
# so at most 2^-9 max|v| on the weighted average) and the output once more
# (2^-9 |o|); float32 score sums over 576 products are far below that. Twice
# the bound covers the combine of splits (float32 weights) as well.
UNIT_ROUNDOFF = {torch.bfloat16: 2.0**-9, torch.float16: 2.0**-12}


@dataclass
class Batch:
    q: torch.Tensor  # [b, s_q, h_q, 576]
    kcache: torch.Tensor  # [pages, 64, h_k, 576]
    block_table: torch.Tensor  # [b, max_blocks]
    seqlens: torch.Tensor  # [b]


def make_batch(
    lengths: list[int],
    heads: int,
    heads_k: int = 1,
    s_q: int = 1,
    dtype: torch.dtype = torch.bfloat16,
    seed: int = 0,
    page_slack: int = 3,
) -> Batch:
    """Random queries and a cache whose pages are shuffled across sequences."""
    gen = torch.Generator().manual_seed(seed)
    blocks = [math.ceil(n / PAGE) for n in lengths]
    max_blocks = max(max(blocks), 1)
    total_pages = sum(blocks) + page_slack
    order = torch.randperm(total_pages, generator=gen)
    table = torch.full((len(lengths), max_blocks), total_pages - 1, dtype=torch.int32)
    used = 0
    for i, nb in enumerate(blocks):
        table[i, :nb] = order[used : used + nb].to(torch.int32)
        used += nb
    kcache = torch.randn(total_pages, PAGE, heads_k, D, generator=gen).to(dtype)
    q = torch.randn(len(lengths), s_q, heads, D, generator=gen).to(dtype)
    return Batch(q, kcache, table, torch.tensor(lengths, dtype=torch.int32))


def reference(batch: Batch, scale: float, causal: bool) -> tuple[torch.Tensor, torch.Tensor]:
    """Attention in float64 over the cache gathered through the block table."""
    b, s_q, h_q, _ = batch.q.shape
    h_k = batch.kcache.shape[2]
    group = h_q // h_k
    out = torch.zeros(b, s_q, h_q, DV, dtype=torch.float64)
    lse = torch.full((b, h_q, s_q), math.inf, dtype=torch.float64)
    for i in range(b):
        n = int(batch.seqlens[i])
        pages = batch.block_table[i, : math.ceil(n / PAGE)].long()
        keys = batch.kcache[pages].double().reshape(-1, h_k, D)[:n]
        for h in range(h_q):
            k = keys[:, h // group]
            scores = batch.q[i, :, h].double() @ k.T * scale  # [s_q, n]
            if causal:
                visible = torch.arange(n)[None, :] <= (n - s_q + torch.arange(s_q))[:, None]
                scores = scores.masked_fill(~visible, -math.inf)
            row_lse = torch.logsumexp(scores, dim=1)
            has_keys = torch.isfinite(row_lse)
            p = torch.where(has_keys[:, None], torch.exp(scores - row_lse[:, None]), 0.0)
            out[i, :, h] = p @ k[:, :DV]
            lse[i, h] = torch.where(has_keys, row_lse, math.inf)
    return out, lse


def run(backend, batch: Batch, scale: float, causal: bool, sm_count: int | None = None):
    if sm_count is not None:
        backend.require_multiprocessors(sm_count)
    device = backend.device
    q, kcache = batch.q.to(device), batch.kcache.to(device)
    seqlens, table = batch.seqlens.to(device), batch.block_table.to(device)
    h_k = kcache.shape[2]
    rows = q.shape[1] * q.shape[2] // h_k
    metadata, num_splits = quill_mla.get_mla_metadata(seqlens, rows, h_k)
    out, lse = quill_mla.mha_fwd_kvcache_mla(
        q, kcache, kcache[..., :DV], DV, seqlens, table, scale, causal, metadata, num_splits
    )
    return out.cpu(), lse.cpu(), num_splits.cpu()


def check(batch: Batch, out, lse, scale: float, causal: bool) -> None:
    want_out, want_lse = reference(batch, scale, causal)
    unit = UNIT_ROUNDOFF[batch.q.dtype]
    v_max = batch.kcache[..., :DV].abs().max().item()
    assert out.dtype == batch.q.dtype and out.shape == want_out.shape
    err = (out.double() - want_out).abs()
    bound = 4 * unit * v_max + 2 * unit * want_out.abs()
    assert (err <= bound).all(), f"worst output error {err.max().item():.3g}"
    finite = torch.isfinite(want_lse)
    assert torch.equal(torch.isfinite(lse), finite)
    assert (lse[~finite] == math.inf).all()
    assert torch.allclose(lse.double()[finite], want_lse[finite], rtol=1e-5, atol=1e-4)


SCALE = 1 / math.sqrt(D)


@pytest.mark.parametrize(
    "lengths",
    [
        pytest.param([1], id="one-token"),
        pytest.param([63, 64, 65, 70], id="around-a-page"),
        pytest.param([0, 1000, 0, 2500, 5], id="empty-between-long"),
    ],
)
def test_cache_lengths(backend, lengths) -> None:
    batch = make_batch(lengths, heads=16)
    out, lse, _ = run(backend, batch, SCALE, causal=False)
    check(batch, out, lse, SCALE, causal=False)


@pytest.mark.parametrize(
    "heads, heads_k, s_q, causal",
    [
        (64, 1, 1, False),
        (65, 1, 1, False),
        (128, 1, 2, True),
        (16, 2, 4, True),
        (16, 1, 2, False),
    ],
)
def test_heads_and_query_lengths(backend, heads, heads_k, s_q, causal) -> None:
    batch = make_batch([64, 130], heads=heads, heads_k=heads_k, s_q=s_q, seed=heads + s_q)
    out, lse, _ = run(backend, batch, SCALE, causal)
    check(batch, out, lse, SCALE, causal)


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16])
@pytest.mark.parametrize("sm_count", [8, 40, 70, 100, 150])
def test_splits_select_each_combine_capacity(backend, dtype, sm_count) -> None:
    # One key head and 16 query rows: num_sm_parts == sm_count, so the
    # partition count selects the combine instance (32 ... 160) and long
    # sequences are cut into many splits.
    batch = make_batch([3000, 0, 700, 64], heads=16, dtype=dtype, seed=sm_count)
    out, lse, num_splits = run(backend, batch, SCALE, causal=False, sm_count=sm_count)
    assert (num_splits[1:] - num_splits[:-1]).max() >= 2
    check(batch, out, lse, SCALE, causal=False)


def test_cache_slice_of_a_wider_allocation(backend) -> None:
    # Every other page of a larger pool, each row padded: non-default page and
    # row strides, read through the strides without a copy.
    batch = make_batch([200, 90], heads=16, seed=5)
    pages, page, heads_k, _ = batch.kcache.shape
    pool = torch.zeros(2 * pages, page, heads_k, D + 64, dtype=batch.kcache.dtype)
    pool[::2, :, :, :D] = batch.kcache
    strided = Batch(batch.q, pool[::2, :, :, :D], batch.block_table, batch.seqlens)
    assert not strided.kcache.is_contiguous()
    out, lse, _ = run(backend, strided, SCALE, causal=False)
    check(batch, out, lse, SCALE, causal=False)


def test_causal_rows_of_four_query_tokens(backend) -> None:
    # 16 query heads per key head, 4 positions, 64 keys: position i sees
    # tokens 0 .. 60 + i.
    batch = make_batch([64], heads=16, s_q=4, seed=9)
    out, lse, _ = run(backend, batch, SCALE, causal=True)
    check(batch, out, lse, SCALE, causal=True)
    non_causal, _, _ = run(backend, batch, SCALE, causal=False)
    assert not torch.equal(out[:, :3], non_causal[:, :3])
    assert torch.equal(out[:, 3], non_causal[:, 3]), "the last position sees every token"


@pytest.mark.parametrize("exponent", [-127, -130, -133])
def test_subnormal_probabilities_reach_the_output(backend, exponent) -> None:
    # Two tokens whose scores differ by `exponent` / log2(e) / scale: the
    # second one's probability 2^exponent is a float32 (and bf16) subnormal,
    # and its values 2^120 lift it to 2^(exponent + 120) in the output. An
    # exponential that flushes subnormal results to zero gives 0 there.
    scale = math.log(2.0)  # softmax_scale_log2 = 1 up to float rounding
    q = torch.zeros(1, 1, 16, D, dtype=torch.bfloat16)
    q[..., D - 1] = 1.0
    kcache = torch.zeros(1, PAGE, 1, D, dtype=torch.bfloat16)
    kcache[0, 1, 0, D - 1] = exponent  # the score channel lies past the values
    kcache[0, 1, 0, :DV] = 2.0**120
    batch = Batch(
        q, kcache, torch.zeros(1, 1, dtype=torch.int32), torch.tensor([2], dtype=torch.int32)
    )
    out, lse, _ = run(backend, batch, scale, causal=False)
    want_out, want_lse = reference(batch, scale, causal=False)
    assert torch.allclose(want_out, torch.tensor(2.0 ** (exponent + 120), dtype=torch.float64))
    # p is exactly representable in bf16, the product and the division by
    # 1 + p are exact in float32: one rounding of the output to bf16 remains.
    err = (out.double() - want_out).abs()
    assert (err <= UNIT_ROUNDOFF[torch.bfloat16] * want_out).all(), f"got {out.flatten()[:4]}"
    assert torch.allclose(lse.double(), want_lse, rtol=1e-5, atol=1e-4)
