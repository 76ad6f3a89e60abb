"""The attention cases the operator tests share: the Batch record and
make_batch's random paged caches (unused slots NaN and infinite, 16-bit and
fp8 layouts), the keys decoded from a cache's bytes, the independent float64
reference with its cache of host-side results, and the helpers that run the
operator on a backend and check its results against the reference."""

from __future__ import annotations

import math
from collections import OrderedDict
from dataclasses import dataclass, field
from typing import NamedTuple

import torch

import quill_mla

D, DV, PAGE = 576, 512, 64
# Every page size the kernels serve: powers of two from 1 to 256 tokens (key
# blocks stay PAGE = 64 tokens whatever the page size).
PAGE_SIZES = [1, 2, 4, 8, 16, 32, 64, 128, 256]

# Rounding to T: P is rounded before it multiplies V (relative 2^-9 at most,
# so at most 2^-9 max|v| on the weighted average) and the output once more
# (2^-9 |o|); float32 score sums over 576 products are far below that. Twice
# the bound covers the combine of splits (float32 weights) as well.
UNIT_ROUNDOFF = {torch.bfloat16: 2.0**-9, torch.float16: 2.0**-12}


# The key-cache layouts the kernels serve: the query's 16-bit type, flat e4m3
# with one float32 scale, and grouped 656-byte rows (bf16 queries).
CACHE_FORMATS = ["16-bit", "fp8-flat", "fp8-grouped"]
GROUPED_ROW = 656


def e4m3_values() -> torch.Tensor:
    """The float64 value of every e4m3 code, from the format's definition:
    sign bit 7, exponent bits 3-6 with bias 7 (0: subnormal), mantissa bits
    0-2, S.1111.111 NaN, no infinities."""
    values = torch.empty(256, dtype=torch.float64)
    for code in range(256):
        sign, exponent, mantissa = code >> 7, (code >> 3) & 15, code & 7
        if exponent == 15 and mantissa == 7:
            values[code] = math.nan
            continue
        if exponent == 0:
            magnitude = math.ldexp(mantissa / 8, -6)
        else:
            magnitude = math.ldexp(1 + mantissa / 8, exponent - 7)
        values[code] = -magnitude if sign else magnitude
    return values


E4M3 = e4m3_values()


@dataclass
class Batch:
    q: torch.Tensor  # [b, s_q, h_q, 576]
    kcache: torch.Tensor  # [pages, page_size, h_k, 576] (656 bytes grouped)
    block_table: torch.Tensor  # [b, max_blocks]
    seqlens: torch.Tensor  # [b]
    cache_format: str = "16-bit"
    k_scale: float | None = None  # flat fp8
    # The arguments of make_batch that built it, which key the host-side
    # results shared by the tests that use the same batch (None: built by hand).
    origin: tuple | None = field(default=None, compare=False, repr=False)


def key_values(batch: Batch, as_tiled: bool = True) -> torch.Tensor:
    """The float64 keys [pages, page_size, h_k, 576], decoded from the cache's
    raw bytes. With `as_tiled`, a grouped key is code x scale rounded to bf16
    (float32 product, one rounding), the 16-bit value the kernels' tile holds
    by design; without, the exact product."""
    if batch.cache_format == "16-bit":
        return batch.kcache.double()
    raw = batch.kcache.view(torch.uint8)
    if batch.cache_format == "fp8-flat":
        return E4M3[raw.long()] * batch.k_scale
    codes = E4M3[raw[..., :DV].long()]
    scales = raw[..., DV : DV + 16].contiguous().view(torch.float32)
    latent = codes * scales.double().repeat_interleave(128, dim=-1)
    if as_tiled:
        latent = (codes.float() * scales.repeat_interleave(128, dim=-1)).bfloat16().double()
    rope = raw[..., DV + 16 :].contiguous().view(torch.bfloat16).double()
    return torch.cat([latent, rope], dim=-1)


def quantise(kcache: torch.Tensor, unused: torch.Tensor, cache_format: str):
    """The cache's bytes in an fp8 layout, and the flat layout's scale. Unused
    slots hold NaN codes; in the grouped layout their scales are NaN,
    infinite and huge, their rotary channels NaN."""
    if cache_format == "fp8-flat":
        used = kcache[~unused]
        k_scale = float(used.abs().max()) / 448 if used.numel() else 1.0
        codes = (kcache / k_scale).clamp(-448, 448).to(torch.float8_e4m3fn)
        raw = codes.view(torch.uint8)
        raw[unused] = torch.tensor([0x7F, 0xFF], dtype=torch.uint8).repeat(D // 2)
        return codes, k_scale
    latent = kcache[..., :DV].unflatten(-1, (4, 128))
    scales = latent.abs().amax(-1) / 448
    scales[unused] = 1.0
    codes = (latent / scales[..., None]).clamp(-448, 448).to(torch.float8_e4m3fn)
    raw = torch.cat(
        [
            codes.view(torch.uint8).flatten(-2),
            scales.float().contiguous().view(torch.uint8),
            kcache[..., DV:].bfloat16().contiguous().view(torch.uint8),
        ],
        dim=-1,
    )
    raw[..., :DV][unused] = 0x7F
    garbage = torch.tensor([math.nan, math.inf, -3e38, 1e-45], dtype=torch.float32)
    raw[..., DV : DV + 16][unused] = garbage.view(torch.uint8)
    nan_rope = torch.full((64,), math.nan, dtype=torch.bfloat16).view(torch.uint8)
    raw[..., DV + 16 :][unused] = nan_rope
    return raw, None


def _new_batch(
    lengths: list[int],
    heads: int,
    heads_k: int = 1,
    s_q: int = 1,
    dtype: torch.dtype = torch.bfloat16,
    seed: int = 0,
    page_slack: int = 3,
    page: int = PAGE,
    cache_format: str = "16-bit",
) -> Batch:
    """A batch as make_batch describes it, made anew."""
    assert page_slack >= 1, "the block table's padding points at a slack page"
    gen = torch.Generator().manual_seed(seed)
    blocks = [math.ceil(n / page) for n in lengths]
    max_blocks = max(max(blocks), 1)
    total_pages = sum(blocks) + page_slack
    order = torch.randperm(total_pages, generator=gen)
    table = torch.full((len(lengths), max_blocks), int(order[-1]), dtype=torch.int32)
    kcache = torch.randn(total_pages, page, heads_k, D, generator=gen)
    unused = torch.ones(total_pages, page, dtype=torch.bool)
    used = 0
    for i, (n, nb) in enumerate(zip(lengths, blocks, strict=True)):
        table[i, :nb] = order[used : used + nb].to(torch.int32)
        unused[table[i, :nb].long()] = False
        used += nb
        if n % page:
            unused[table[i, nb - 1], n % page :] = True
    poison = torch.tensor([math.nan, math.inf, -math.inf]).repeat(D // 3 + 1)[:D]
    kcache[unused] = poison
    q = torch.randn(len(lengths), s_q, heads, D, generator=gen).to(dtype)
    seqlens = torch.tensor(lengths, dtype=torch.int32)
    if cache_format != "16-bit":
        raw, k_scale = quantise(kcache, unused, cache_format)
        return Batch(q, raw, table, seqlens, cache_format, k_scale)
    return Batch(q, kcache.to(dtype), table, seqlens)


def _bitwise(t: torch.Tensor) -> torch.Tensor:
    """The tensor's bits as integers, so that NaN slots compare equal."""
    return t.view(
        {1: torch.uint8, 2: torch.int16, 4: torch.int32, 8: torch.int64}[t.element_size()]
    )


def _same(a: torch.Tensor, b: torch.Tensor) -> bool:
    return a.dtype == b.dtype and a.shape == b.shape and torch.equal(_bitwise(a), _bitwise(b))


class _Lru(OrderedDict):
    """The most recently used host-side results of a few hundred batches: the
    test runs of one case (every thread order, both backends) come close
    together, and the oldest entries are dropped to bound the memory."""

    def __init__(self, capacity: int) -> None:
        super().__init__()
        self.capacity = capacity

    def lookup(self, key):
        value = self.get(key)
        if value is not None:
            self.move_to_end(key)
        return value

    def store(self, key, value) -> None:
        self[key] = value
        self.move_to_end(key)
        while len(self) > self.capacity:
            self.popitem(last=False)


_BATCHES = _Lru(256)


def make_batch(
    lengths: list[int],
    heads: int,
    heads_k: int = 1,
    s_q: int = 1,
    dtype: torch.dtype = torch.bfloat16,
    seed: int = 0,
    page_slack: int = 3,
    page: int = PAGE,
    cache_format: str = "16-bit",
) -> Batch:
    """Random queries and a cache whose pages are shuffled across sequences.

    Every cache slot that holds no token of a sequence (the slack pages, which
    also fill the block table past each sequence's pages, and the tail of each
    sequence's last page) holds NaN and infinities, as memory that was never
    written may on a GPU: a kernel that lets any of them into a product, even
    multiplied by a zero probability, gets NaN.

    The draw is made once per set of arguments; every call returns tensors of
    its own, which a test may change."""
    origin = (tuple(lengths), heads, heads_k, s_q, dtype, seed, page_slack, page, cache_format)
    made = _BATCHES.lookup(origin)
    if made is None:
        made = _new_batch(list(lengths), *origin[1:])
        _BATCHES.store(origin, made)
    return Batch(
        made.q.clone(),
        made.kcache.clone(),
        made.block_table.clone(),
        made.seqlens.clone(),
        made.cache_format,
        made.k_scale,
        origin,
    )


def used_keys(batch: Batch, i: int, keys: torch.Tensor | None = None) -> torch.Tensor:
    """The cached rows of sequence i's tokens, through the block table: [n, h_k, 576].
    `keys` is key_values(batch) when the caller has decoded the cache already."""
    if keys is None:
        keys = key_values(batch)
    n = int(batch.seqlens[i])
    pages = batch.block_table[i, : math.ceil(n / batch.kcache.shape[1])].long()
    return keys[pages].reshape(-1, batch.kcache.shape[2], D)[:n]


class Expected(NamedTuple):
    """What the host computes for a batch: the float64 attention and the
    largest magnitude of a value the sequences hold."""

    out: torch.Tensor
    lse: torch.Tensor
    v_max: float


def _compute_expected(batch: Batch, scale: float, causal: bool) -> Expected:
    b, s_q, h_q, _ = batch.q.shape
    h_k = batch.kcache.shape[2]
    group = h_q // h_k
    decoded = key_values(batch)
    out = torch.zeros(b, s_q, h_q, DV, dtype=torch.float64)
    lse = torch.full((b, h_q, s_q), math.inf, dtype=torch.float64)
    # Over the tokens the sequences hold: the other slots are NaN and infinite.
    v_max = 0.0
    for i in range(b):
        keys = used_keys(batch, i, decoded).double()  # [n, h_k, D]
        n = keys.shape[0]
        if n > 0:
            v_max = max(v_max, keys[..., :DV].abs().max().item())
        q = batch.q[i].double().reshape(s_q, h_k, group, D)
        scores = torch.einsum("skgd,nkd->kgsn", q, keys) * scale
        if causal:
            visible = torch.arange(n)[None, :] <= (n - s_q + torch.arange(s_q))[:, None]
            scores = scores.masked_fill(~visible, -math.inf)
        row_lse = torch.logsumexp(scores, dim=-1)  # [h_k, group, s_q]
        has_keys = torch.isfinite(row_lse)
        p = torch.where(has_keys[..., None], torch.exp(scores - row_lse[..., None]), 0.0)
        out[i] = torch.einsum("kgsn,nkd->skgd", p, keys[..., :DV]).reshape(s_q, h_q, DV)
        lse[i] = torch.where(has_keys, row_lse, math.inf).reshape(h_q, s_q)
    return Expected(out, lse, v_max)


def _same_batch(a: Batch, b: Batch) -> bool:
    return (
        a.cache_format == b.cache_format
        and a.k_scale == b.k_scale
        and all(
            _same(x, y)
            for x, y in (
                (a.q, b.q),
                (a.kcache, b.kcache),
                (a.block_table, b.block_table),
                (a.seqlens, b.seqlens),
            )
        )
    )


# Keyed by a batch's origin, the scale and the causal flag; each entry keeps
# the batch it was computed for, which a later batch of the same origin must
# equal bit for bit (a test may have changed its tensors).
_EXPECTED = _Lru(256)


def expected(batch: Batch, scale: float, causal: bool) -> Expected:
    """The host's results for the batch, computed once for all the tests and
    thread orders that run the same batch. The tensors are shared: read only."""
    if batch.origin is None:
        return _compute_expected(batch, scale, causal)
    key = (batch.origin, scale, causal)
    hit = _EXPECTED.lookup(key)
    if hit is not None and _same_batch(hit[0], batch):
        return hit[1]
    result = _compute_expected(batch, scale, causal)
    snapshot = _BATCHES.lookup(batch.origin)
    if snapshot is None or not _same_batch(snapshot, batch):
        snapshot = Batch(
            batch.q.clone(),
            batch.kcache.clone(),
            batch.block_table.clone(),
            batch.seqlens.clone(),
            batch.cache_format,
            batch.k_scale,
        )
    _EXPECTED.store(key, (snapshot, result))
    return result


def reference(batch: Batch, scale: float, causal: bool) -> tuple[torch.Tensor, torch.Tensor]:
    """Attention in float64 over the cache gathered through the block table."""
    want = expected(batch, scale, causal)
    return want.out.clone(), want.lse.clone()


class Result(NamedTuple):
    out: torch.Tensor
    lse: torch.Tensor
    num_splits: torch.Tensor
    metadata: torch.Tensor  # the schedule rows the device computed


def run_with_schedule(
    backend, batch: Batch, scale: float, causal: bool, sm_count: int | None = None
) -> Result:
    if sm_count is not None:
        backend.require_multiprocessors(sm_count)
    device = backend.device
    q, kcache = batch.q.to(device), batch.kcache.to(device)
    seqlens, table = batch.seqlens.to(device), batch.block_table.to(device)
    h_k = kcache.shape[2]
    rows = q.shape[1] * q.shape[2] // h_k
    metadata, num_splits = quill_mla.get_mla_metadata(seqlens, rows, h_k)
    k_scale = None
    if batch.k_scale is not None:
        k_scale = torch.tensor([batch.k_scale], dtype=torch.float32, device=device)
    out, lse = quill_mla.mha_fwd_kvcache_mla(
        q,
        kcache,
        kcache[..., :DV],
        DV,
        seqlens,
        table,
        scale,
        causal,
        metadata,
        num_splits,
        k_scale=k_scale,
    )
    return Result(out.cpu(), lse.cpu(), num_splits.cpu(), metadata.cpu())


def run(backend, batch: Batch, scale: float, causal: bool, sm_count: int | None = None):
    """Output, log-sum-exp and split offsets."""
    return run_with_schedule(backend, batch, scale, causal, sm_count)[:3]


def check(batch: Batch, out, lse, scale: float, causal: bool) -> None:
    want_out, want_lse, v_max = expected(batch, scale, causal)
    unit = UNIT_ROUNDOFF[batch.q.dtype]
    assert out.dtype == batch.q.dtype and out.shape == want_out.shape
    err = (out.double() - want_out).abs()
    bound = 4 * unit * v_max + 2 * unit * want_out.abs()
    assert (err <= bound).all(), f"worst output error {err.max().item():.3g}"
    finite = torch.isfinite(want_lse)
    assert torch.equal(torch.isfinite(lse), finite)
    assert (lse[~finite] == math.inf).all()
    # A row without keys is written as exact zeros.
    assert (out.double()[~finite.transpose(1, 2)] == 0).all()
    assert torch.allclose(lse.double()[finite], want_lse[finite], rtol=1e-5, atol=1e-4)


SCALE = 1 / math.sqrt(D)
FLT_MAX = torch.finfo(torch.float32).max
