"""The attention operator against a float64 reference: paged cache, folding,
splits, causal rows, both element types; cache slots that hold no token are
NaN and infinite; the schedules that take the kernel's rarer paths; every test
under the fixed and three shuffled thread orders."""

from __future__ import annotations

import math
import mmap
from dataclasses import dataclass

import pytest
import torch
from attention_cases import (
    CACHE_FORMATS,
    DV,
    FLT_MAX,
    PAGE,
    PAGE_SIZES,
    SCALE,
    UNIT_ROUNDOFF,
    Batch,
    D,
    check,
    expected,
    key_values,
    make_batch,
    reference,
    run,
    run_with_schedule,
    used_keys,
)

import quill_mla

# Seeds of the shuffled thread orders every attention test also runs under.
SHUFFLED_SEEDS = [0x51, 0xC0FFEE, 0x2545F491]


@pytest.fixture(autouse=True, params=[0, *SHUFFLED_SEEDS], ids=lambda seed: f"seed{seed:x}")
def schedule_seed(request: pytest.FixtureRequest, backend) -> None:
    """Runs every test in the emulated device's fixed thread order and in
    shuffled ones: a missing barrier or wait between a writer and a reader of
    shared memory shows in the results under some orders. A GPU has only its
    own order."""
    if request.param:
        if not backend.emulated:
            pytest.skip("the thread order is the emulated device's")
        quill_mla.emulator.set_scheduling(seed=request.param)


# Every page size with 16-bit rows; the fp8 layouts (whose loads take the
# same row addresses) at pages shorter than, equal to and longer than a block.
PAGES_AND_FORMATS = [(p, "16-bit", f"page{p}") for p in PAGE_SIZES] + [
    (p, f, f"page{p}-{f}") for f in CACHE_FORMATS[1:] for p in (1, 16, 64, 256)
]
LENGTHS = [
    (lambda p: [1], "one-token"),
    (lambda p: [63, 64, 65, 70], "around-a-block"),
    # A page past, at and one short of a block, and two pages and a bit.
    (lambda p: [p - 1, p, p + 1, 2 * p + 3], "around-a-page"),
    (lambda p: [0, 1000, 0, 2500, 5], "empty-between-long"),
]
HEADS_PAGES_AND_FORMATS = [(p, "16-bit", f"page{p}") for p in (1, 32, 64, 256)] + [
    (p, f, f"page{p}-{f}") for f in CACHE_FORMATS[1:] for p in (16, 64)
]
# (query heads, key heads, query length, causal)
HEADS_AND_QUERY_LENGTHS = [
    (64, 1, 1, False),
    (65, 1, 1, False),
    (128, 1, 2, True),
    (16, 2, 4, True),
    (16, 1, 2, False),
]


def batch_cases() -> list:
    """make_batch's arguments and the mask: key lengths around blocks and
    pages at every page size and cache format, then head counts, query
    lengths and the causal mask over two sequences."""
    by_lengths = [
        pytest.param(
            dict(lengths=lengths(page), heads=16, page=page, cache_format=cache_format),
            False,
            id=f"lengths-{name}-{page_id}",
        )
        for page, cache_format, page_id in PAGES_AND_FORMATS
        for lengths, name in LENGTHS
    ]
    by_heads = [
        pytest.param(
            dict(
                lengths=[64, 130],
                heads=heads,
                heads_k=heads_k,
                s_q=s_q,
                seed=heads + s_q,
                page=page,
                cache_format=cache_format,
            ),
            causal,
            id=f"heads-{heads}-{heads_k}-{s_q}-{causal}-{page_id}",
        )
        for page, cache_format, page_id in HEADS_PAGES_AND_FORMATS
        for heads, heads_k, s_q, causal in HEADS_AND_QUERY_LENGTHS
    ]
    return by_lengths + by_heads


@pytest.mark.parametrize("batch_args, causal", batch_cases())
def test_batches_against_the_reference(backend, batch_args, causal) -> None:
    batch = make_batch(**batch_args)
    out, lse, _ = run(backend, batch, SCALE, causal)
    check(batch, out, lse, SCALE, causal)


MIXED_LENGTHS = [3000, 0, 700, 64]


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16])
@pytest.mark.parametrize(
    "sm_count, lengths, min_splits",
    [
        *(pytest.param(n, MIXED_LENGTHS, 2, id=f"{n}-mixed") for n in (8, 40, 70, 100, 150)),
        # A sequence of B blocks alone, with B + 5 <= sm_count (the schedule's
        # cost of a piece is its blocks plus 5): one block per partition, so B
        # splits, past the capacity of the next smaller instance. A combine
        # that covered fewer splits than its instance's capacity would leave
        # those rows unmerged.
        pytest.param(40, [35 * 64 - 10], 33, id="40-full-64"),
        pytest.param(70, [65 * 64], 65, id="70-full-96"),
        pytest.param(110, [100 * 64 - 1], 97, id="110-full-128"),
        pytest.param(150, [130 * 64 - 30, 0, 64], 129, id="150-full-160"),
    ],
)
def test_splits_select_each_combine_capacity(backend, dtype, sm_count, lengths, min_splits) -> None:
    # One key head and 16 query rows: num_sm_parts == sm_count, so the
    # partition count selects the combine instance (32 ... 160) and long
    # sequences are cut into many splits.
    batch = make_batch(lengths, heads=16, dtype=dtype, seed=sm_count)
    out, lse, num_splits = run(backend, batch, SCALE, causal=False, sm_count=sm_count)
    assert (num_splits[1:] - num_splits[:-1]).max() >= min_splits
    check(batch, out, lse, SCALE, causal=False)


@pytest.mark.parametrize(
    "scale, code_factor",
    [
        pytest.param(2.0, 1.0, id="caller-scale-above-1"),
        pytest.param(0.9, 256.0, id="scale-times-k_scale-above-1"),
    ],
)
def test_flat_fp8_split_pieces_meet_the_combines_lse_unit(backend, scale, code_factor) -> None:
    # A partial piece's lse reaches the combine in a unit that the caller's
    # softmax scale sets; the flat cache's k_scale, a factor of every score,
    # must not change that unit. Keys x 256 (through k_scale) and queries /
    # 256 (exact in bf16) keep the logits moderate.
    batch = make_batch(MIXED_LENGTHS, heads=16, cache_format="fp8-flat", seed=11)
    batch.k_scale *= code_factor
    batch.q = batch.q / code_factor
    out, lse, num_splits = run(backend, batch, scale, causal=False, sm_count=8)
    assert (num_splits[1:] - num_splits[:-1]).max() >= 2
    check(batch, out, lse, scale, causal=False)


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


def call_attention(backend, batch: Batch, kcache, vcache, scale: float, causal: bool):
    """The attention call with the cache given as it is (any layout), the
    schedule for one key head; results on the host."""
    device = backend.device
    seqlens, table = batch.seqlens.to(device), batch.block_table.to(device)
    metadata, num_splits = quill_mla.get_mla_metadata(
        seqlens, batch.q.shape[1] * batch.q.shape[2], 1
    )
    out, lse = quill_mla.mha_fwd_kvcache_mla(
        batch.q.to(device), kcache, vcache, DV, seqlens, table, scale, causal, metadata, num_splits
    )
    return out.cpu(), lse.cpu()


@pytest.mark.parametrize(
    "values",
    [
        pytest.param("none", id="vcache-none"),
        pytest.param("3d", id="vcache-3d-slice"),
        pytest.param("4d", id="vcache-4d-slice"),
    ],
)
@pytest.mark.parametrize("pool", [False, True], ids=["dense", "every-other-page-of-a-pool"])
def test_three_dimensional_cache_is_one_key_head(backend, values, pool) -> None:
    # The cache engines allocate for MLA's one latent head, [pages, 64, 576],
    # read in place: a view of the four-dimensional batch cache (page and
    # token strides of a pool of twice the pages and padded rows, too).
    batch = make_batch([300, 64, 1], heads=16, s_q=2, seed=12)
    kcache = batch.kcache.to(backend.device)[:, :, 0]
    if pool:
        pages = kcache.shape[0]
        wide = torch.zeros(2 * pages, PAGE, D + 64, dtype=kcache.dtype, device=backend.device)
        wide[::2, :, :D] = kcache
        kcache = wide[::2, :, :D]
    assert kcache.dim() == 3
    vcache = {
        "none": None,
        "3d": kcache[..., :DV],
        "4d": kcache.unsqueeze(2)[..., :DV],
    }[values]
    out, lse = call_attention(backend, batch, kcache, vcache, SCALE, causal=True)
    check(batch, out, lse, SCALE, causal=True)


def merge(out_a, lse_a, out_b, lse_b):
    """The merge of two results over disjoint key sets of the same query rows
    that docs/usage.md gives: a row with no key (lse +inf, output 0) weighs
    nothing."""
    la, lb = (torch.where(lse == math.inf, -math.inf, lse) for lse in (lse_a, lse_b))
    lse = torch.logaddexp(la, lb)
    wa, wb = (torch.exp(x - lse).nan_to_num(0.0).transpose(1, 2)[..., None] for x in (la, lb))
    return wa * out_a.float() + wb * out_b.float(), torch.where(lse == -math.inf, math.inf, lse)


def test_results_over_two_key_sets_merge_into_the_whole(backend) -> None:
    # Sequence 0 split at its third page; sequence 1 has no key in either
    # part; sequence 2 none in the second. A row with no key gives output 0
    # and lse +inf, which the merge counts as no weight.
    batch = make_batch([300, 0, 130], heads=16, s_q=2, seed=15)
    cut = 3
    lengths = batch.seqlens
    first = Batch(batch.q, batch.kcache, batch.block_table, lengths.clamp(max=cut * PAGE))
    second = Batch(
        batch.q,
        batch.kcache,
        batch.block_table[:, cut:].contiguous(),
        (lengths - cut * PAGE).clamp(min=0),
    )
    out_a, lse_a, _ = run(backend, first, SCALE, causal=False)
    out_b, lse_b, _ = run(backend, second, SCALE, causal=False)
    assert (lse_b[1:] == math.inf).all() and (out_b[1:] == 0).all()
    assert (lse_a[1] == math.inf).all() and (out_a[1] == 0).all()
    out, lse = merge(out_a, lse_a, out_b, lse_b)
    check(batch, out.to(batch.q.dtype), lse, SCALE, causal=False)


def sparse_host_tensor(shape: tuple[int, ...], dtype: torch.dtype) -> torch.Tensor:
    """A host tensor over address space reserved without backing: only the
    pages that are written take memory, so a cache of many gigabytes costs a
    few pages."""
    no_reserve = getattr(mmap, "MAP_NORESERVE", 0x4000)  # Linux's value
    nbytes = math.prod(shape) * dtype.itemsize
    buffer = mmap.mmap(-1, nbytes, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | no_reserve)
    return torch.frombuffer(buffer, dtype=dtype).view(shape)


def test_cache_pages_past_2_to_31_elements(backend) -> None:
    # A cache of 58,300 pages holds more than 2^31 elements (a GPU of 80 GB
    # holds far larger ones); the sequences' pages all lie past that offset,
    # the last one at the cache's last page. A page offset formed in 32 bits
    # wraps below the cache there.
    compact = make_batch([130, 200], heads=16, seed=13)
    num_pages = 58_300
    first_past = -(-(2**31) // (PAGE * D))  # the first page that starts past 2^31 elements
    placement = first_past + 3 * torch.arange(compact.kcache.shape[0])
    placement[-1] = num_pages - 1
    shape = (num_pages, PAGE, 1, D)
    assert math.prod(shape) > 2**31 and int(placement.min()) * PAGE * D >= 2**31
    if backend.emulated:
        kcache = sparse_host_tensor(shape, compact.kcache.dtype)
    else:
        kcache = torch.empty(shape, dtype=compact.kcache.dtype, device=backend.device)
    kcache[placement.to(kcache.device)] = compact.kcache.to(kcache.device)
    table = placement[compact.block_table.long()].to(torch.int32)
    far = Batch(compact.q, kcache, table, compact.seqlens)
    out, lse = call_attention(backend, far, kcache, None, SCALE, causal=False)
    # The same tokens through the compact cache's block table.
    check(compact, out, lse, SCALE, causal=False)


def test_scale_just_below_float32_max_over_log2e(backend) -> None:
    # The largest scales the kernels take: softmax_scale * log2(e) just
    # below FLT_MAX. Scores of 2^-126 times [1, 4) keep the scaled scores
    # near 2.8 to 11, so that the result is an ordinary softmax: the scale
    # must reach the exponent and the lse unrounded to infinity.
    scale = FLT_MAX / math.log2(math.e) * (1 - 2.0**-20)
    batch = make_batch([100, 64], heads=16, seed=14)
    gen = torch.Generator().manual_seed(14)
    q = torch.zeros_like(batch.q)
    q[..., D - 1] = 2.0**-63
    kcache = batch.kcache.clone()
    used = ~kcache[..., 0].isnan()  # unused slots hold the NaN pattern
    keys = kcache[used]
    keys[:, DV:] = 0
    keys[:, D - 1] = (1 + 3 * torch.rand(keys.shape[0], generator=gen)) * 2.0**-63
    kcache[used] = keys
    batch = Batch(q, kcache, batch.block_table, batch.seqlens)
    out, lse, _ = run(backend, batch, scale, causal=False)
    assert torch.isfinite(lse).all()
    check(batch, out, lse, scale, causal=False)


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


@dataclass(frozen=True)
class Piece:
    sequence: int
    first_block: int
    end_block: int
    whole: bool

    @property
    def blocks(self) -> int:
        return self.end_block - self.first_block


def partitions(metadata: torch.Tensor, lengths: list[int]) -> list[list[Piece]]:
    """The pieces of every partition, from the schedule rows the device wrote."""
    out = []
    for first_idx, first_token, last_idx, last_token_end, _ in metadata[:, :5].tolist():
        pieces = []
        for s in range(first_idx, last_idx + 1):
            first = first_token // PAGE if s == first_idx else 0
            end = math.ceil((last_token_end if s == last_idx else lengths[s]) / PAGE)
            pieces.append(Piece(s, first, end, first == 0 and end == math.ceil(lengths[s] / PAGE)))
        out.append(pieces)
    return out


def paths_taken(batch: Batch, metadata: torch.Tensor, causal: bool) -> set[str]:
    """Which of the kernel's rarer paths a schedule makes it take."""
    lengths = batch.seqlens.tolist()
    _, s_q, heads, _ = batch.q.shape
    rows = s_q * heads // batch.kcache.shape[2]
    taken = {"two-query-blocks"} if rows > 64 else set()
    for pieces in partitions(metadata, lengths):
        keyed = [p for p in pieces if p.blocks > 0]
        if any(p.blocks >= 8 for p in keyed):
            taken.add("long-pieces")
        # The second piece refills the query tile and key buffers that the
        # first one's epilogue staged its output in; a split piece stages
        # float32 rows, twice the bytes of a whole one.
        if len(keyed) >= 2 and rows > 16 and not all(p.whole for p in keyed):
            taken.add("two-pieces-split-staging")
        for p in keyed:
            n = lengths[p.sequence]
            last = math.ceil(n / PAGE) - 1
            # Position 0 sees tokens 0 .. n - s_q: its exclusion reaches past
            # the last block into the one before, processed second in the piece.
            if (
                causal
                and p.end_block == last + 1
                and p.first_block < last
                and n - s_q < last * PAGE - 1
            ):
                taken.add("causal-mask-in-second-block")
    return taken


@dataclass(frozen=True)
class Path_case:
    lengths: list[int]
    heads: int
    s_q: int
    causal: bool
    sm_count: int
    dtype: torch.dtype
    paths: set[str]


PATH_CASES = [
    # 4 partitions over 62 key blocks: pieces of 11 to 17 blocks.
    pytest.param(
        Path_case([3000, 700], 16, 1, False, 4, torch.float16, {"long-pieces"}),
        id="four-multiprocessors",
    ),
    # 128 rows, two partitions: the first holds the whole first sequence and
    # the first split of the second.
    pytest.param(
        Path_case(
            [64, 300],
            128,
            1,
            False,
            4,
            torch.bfloat16,
            {"two-query-blocks", "two-pieces-split-staging"},
        ),
        id="128-heads-whole-then-split",
    ),
    # 64 rows: partition 1 holds the last split of sequence 0 and the first of
    # sequence 1.
    pytest.param(
        Path_case([450, 460], 64, 1, False, 4, torch.bfloat16, {"two-pieces-split-staging"}),
        id="64-heads-two-splits-in-a-partition",
    ),
    # 16 positions x 8 heads: the first position excludes 15 tokens, 5 in the
    # last block and 10 in the one before, inside a piece of 3 blocks.
    pytest.param(
        Path_case(
            [645],
            8,
            16,
            True,
            4,
            torch.bfloat16,
            {"two-query-blocks", "long-pieces", "causal-mask-in-second-block"},
        ),
        id="16-tokens-8-heads-causal",
    ),
    # 65 positions, the longest exact causal query: position 0 sees nothing of
    # the last block of sequence 0 (one token) and one token of the block
    # before; the second query block holds one row.
    pytest.param(
        Path_case(
            [257, 130],
            1,
            65,
            True,
            2,
            torch.float16,
            {"two-query-blocks", "causal-mask-in-second-block"},
        ),
        id="65-positions-causal",
    ),
]


@pytest.mark.parametrize("cache_format", CACHE_FORMATS)
@pytest.mark.parametrize("case", PATH_CASES)
def test_kernel_paths(backend, case: Path_case, cache_format) -> None:
    if cache_format == "fp8-grouped" and case.dtype != torch.bfloat16:
        pytest.skip("the grouped layout takes bf16 queries")
    batch = make_batch(
        case.lengths,
        case.heads,
        s_q=case.s_q,
        dtype=case.dtype,
        seed=case.heads,
        cache_format=cache_format,
    )
    result = run_with_schedule(backend, batch, SCALE, case.causal, sm_count=case.sm_count)
    assert case.paths <= paths_taken(batch, result.metadata, case.causal)
    check(batch, result.out, result.lse, SCALE, case.causal)


def channel_scales(batch: Batch) -> torch.Tensor:
    """The scale of every key channel of an fp8 cache [pages, page_size, h_k,
    576]: the flat layout's one scale, or each group's (its rotary channels,
    stored as bf16, have none)."""
    pages, page, heads_k = batch.kcache.shape[:3]
    if batch.cache_format == "fp8-flat":
        return torch.full((pages, page, heads_k, D), batch.k_scale, dtype=torch.float64)
    raw = batch.kcache.view(torch.uint8)
    groups = raw[..., DV : DV + 16].contiguous().view(torch.float32).double()
    rope = torch.zeros(pages, page, heads_k, D - DV, dtype=torch.float64)
    return torch.cat([groups.repeat_interleave(128, dim=-1), rope], dim=-1)


# e4m3 rounds a channel x / s to 3 mantissa bits: within half an ulp, 2^-4 |x|,
# in its normal range, and within 2^-10 s below it (s: the flat scale or the
# group's). The bf16 cache rounds the same keys once (2^-9), the grouped tile
# the decoded product once more (2^-9): 2^-4 + 2^-7 covers the three with
# their cross terms.
E4M3_RELATIVE = 2.0**-4 + 2.0**-7
E4M3_ABSOLUTE = 2.0**-10 * (1 + 2.0**-7)


@pytest.mark.parametrize("cache_format", CACHE_FORMATS[1:])
def test_quantisation_error_against_the_16_bit_cache(backend, cache_format) -> None:
    # The same keys stored in bf16 and in an fp8 layout: the kernel over the
    # fp8 cache against the float64 attention over the bf16 keys. A key moves
    # by dk <= E (above); a score by ds_j = scale q.dk_j, so every probability
    # by a factor within exp(+-2 eps), eps = max_j |ds_j| of the row: the
    # output moves by at most exp(2 eps) sum_j p_j E_j + (exp(2 eps) - 1)
    # sum_j p_j |v_j| (p: the bf16 keys' probabilities) and the lse by eps.
    # On top comes the kernel's own rounding, as in check().
    lengths = [700, 64, 1500]
    exact = make_batch(lengths, heads=64, seed=11)
    quantised = make_batch(lengths, heads=64, seed=11, cache_format=cache_format)
    assert torch.equal(exact.q, quantised.q) and torch.equal(
        exact.block_table, quantised.block_table
    )
    want, want_lse = reference(exact, SCALE, causal=False)
    own, _, v_max = expected(quantised, SCALE, causal=False)
    out, lse, _ = run(backend, quantised, SCALE, causal=False)
    unit = UNIT_ROUNDOFF[torch.bfloat16]
    rounding = 4 * unit * v_max + 2 * unit * own.abs()
    exact_keys, quantised_keys = key_values(exact), key_values(quantised)
    scales = channel_scales(quantised)
    for i in range(len(lengths)):
        k = used_keys(exact, i, exact_keys)[:, 0]  # [n, 576], one key head
        dk = used_keys(quantised, i, quantised_keys)[:, 0] - k
        bound = E4M3_RELATIVE * k.abs() + E4M3_ABSOLUTE * used_keys(quantised, i, scales)[:, 0]
        assert (dk.abs() <= bound).all(), "the fp8 codes are not the keys rounded"
        q = exact.q[i, 0].double()  # [64 heads, 576]
        eps = (q @ dk.T * SCALE).abs().amax(-1, keepdim=True)
        p = torch.softmax(q @ k.T * SCALE, dim=-1)
        grow = torch.exp(2 * eps)
        drift = grow * (p @ bound[:, :DV]) + (grow - 1) * (p @ k[:, :DV].abs())
        err = (out[i, 0].double() - want[i, 0]).abs()
        assert (err <= rounding[i, 0] + drift).all(), (
            f"sequence {i}: worst output error {err.max().item():.3g}, "
            f"bound there {(rounding[i, 0] + drift).flatten()[err.argmax()].item():.3g}"
        )
        lse_err = (lse[i, :, 0].double() - want_lse[i, :, 0]).abs()
        lse_bound = eps[:, 0] + 1e-4 + 1e-5 * (want_lse[i, :, 0].abs() + eps[:, 0])
        assert (lse_err <= lse_bound).all(), f"sequence {i}: lse error {lse_err.max().item():.3g}"


@pytest.mark.parametrize("sm_count", [None, 1], ids=["split", "whole"])
def test_a_nan_key_makes_the_rows_that_see_it_nan(backend, sm_count) -> None:
    # A NaN in a rotary channel (a score, not a value) of sequence 0's last
    # token: causal token 1 sees it, token 0 does not. The rows that see it
    # are NaN in every column and in their lse, never taken for rows of no
    # key (+inf) or weighed out of the combine (a finite lse); all other rows
    # are those of the cache without it.
    batch = make_batch([700, 130], heads=16, s_q=2, seed=37)
    clean = Batch(batch.q, batch.kcache.clone(), batch.block_table, batch.seqlens)
    last = int(batch.seqlens[0]) - 1
    batch.kcache[batch.block_table[0, last // PAGE], last % PAGE, 0, DV + 7] = math.nan
    out, lse, num_splits = run(backend, batch, SCALE, causal=True, sm_count=sm_count)
    assert (int(num_splits[1] - num_splits[0]) > 1) == (sm_count is None)
    assert out[0, 1].isnan().all()
    assert lse[0, :, 1].isnan().all()
    want_out, want_lse = reference(clean, SCALE, causal=True)
    seen = torch.zeros_like(want_out, dtype=torch.bool)
    seen[0, 1] = True
    unit = UNIT_ROUNDOFF[batch.q.dtype]
    v_max = max(used_keys(clean, i)[..., :DV].abs().max().item() for i in range(2))
    err = (out.double() - want_out).abs()[~seen]
    assert (err <= 4 * unit * v_max + 2 * unit * want_out.abs()[~seen]).all()
    lse_seen = torch.zeros_like(want_lse, dtype=torch.bool)
    lse_seen[0, :, 1] = True
    assert torch.allclose(lse.double()[~lse_seen], want_lse[~lse_seen], rtol=1e-5, atol=1e-4)
