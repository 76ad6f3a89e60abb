"""Sparse decode attention against a float64 reference that gathers the
selected cache rows itself (decoding grouped fp8 from the raw bytes): -1
entries dropped, repeats counted, indices anywhere in the cache; device
faults for entries outside it; opcheck and a compiled step."""

from __future__ import annotations

import math
import re
from dataclasses import dataclass

import pytest
import torch
from attention_cases import DV, E4M3, GROUPED_ROW, UNIT_ROUNDOFF

import quill_mla

D = 576
SCALE = 192**-0.5


def random_cache(pages: int, page: int, cache_format: str, seed: int) -> torch.Tensor:
    """A one-head cache [pages, page, row]: bf16 keys of rms about 1, or
    grouped fp8 rows of random finite codes, positive group scales and bf16
    rotary channels."""
    g = torch.Generator().manual_seed(seed)
    if cache_format == "16-bit":
        return torch.randn(pages, page, D, generator=g).bfloat16()
    codes = torch.randint(0, 256, (pages, page, DV), generator=g, dtype=torch.uint8)
    codes[(codes & 0x7F) == 0x7F] = 0x38  # no NaN codes (0x38 is 1.0)
    scales = (torch.rand(pages, page, 4, generator=g) * 0.02 + 0.001).float()
    rope = torch.randn(pages, page, 64, generator=g).bfloat16()
    raw = torch.cat(
        [
            codes,
            scales.contiguous().view(torch.uint8),
            rope.contiguous().view(torch.uint8),
        ],
        -1,
    )
    assert raw.shape[-1] == GROUPED_ROW
    return raw


def key_rows(kcache: torch.Tensor, cache_format: str) -> torch.Tensor:
    """The float64 keys of every slot [pages x page, 576]. A grouped key is
    code x scale rounded once to bf16 (float32 product), the value the
    kernel's tile holds by design."""
    if cache_format == "16-bit":
        return kcache.double().flatten(0, 1)
    raw = kcache.flatten(0, 1)
    codes = E4M3[raw[:, :DV].long()]
    scales = raw[:, DV : DV + 16].contiguous().view(torch.float32)
    latent = (codes.float() * scales.repeat_interleave(128, dim=-1)).bfloat16().double()
    rope = raw[:, DV + 16 :].contiguous().view(torch.bfloat16).double()
    return torch.cat([latent, rope], dim=-1)


def reference(q, keys, indices, topk_length, scale):
    """Per query token: softmax attention over the keys its first
    topk_length entries name, -1 dropped, each other entry counted as often
    as it appears. Empty: output 0, lse +inf."""
    b, s_q, h, _ = q.shape
    out = torch.zeros(b, s_q, h, DV, dtype=torch.float64)
    lse = torch.full((b, h, s_q), math.inf, dtype=torch.float64)
    for i in range(b):
        for j in range(s_q):
            n = indices.shape[-1] if topk_length is None else int(topk_length[i, j])
            selected = indices[i, j, :n]
            selected = selected[selected >= 0].long()
            if selected.numel() == 0:
                continue
            k = keys[selected]
            scores = q[i, j].double() @ k.T * scale
            lse[i, :, j] = torch.logsumexp(scores, dim=-1)
            out[i, j] = torch.softmax(scores, dim=-1) @ k[:, :DV]
    return out, lse


@dataclass(frozen=True)
class Case:
    topk: int
    s_q: int
    heads: int
    batch: int = 2
    page: int = 64
    pages: int = 24
    padding: float = 0.0  # fraction of -1 entries
    empty_token: bool = False  # one query token's entries all -1
    repeats: bool = False  # every selected slot twice or more
    lengths: bool = False  # topk_length given, garbage past it
    sm_count: int | None = None  # a small device: one token's keys split


CASES = {
    "topk64-h16": Case(64, 1, 16),
    "topk100-h64-sq2-padding": Case(100, 2, 64, padding=0.3),
    "topk100-h128-empty-token": Case(100, 2, 128, empty_token=True, padding=0.5),
    "topk64-h16-repeats-page1": Case(64, 2, 16, page=1, pages=300, repeats=True),
    "topk100-h64-lengths-page16": Case(100, 1, 64, page=16, pages=64, lengths=True),
    "topk2048-h16-splits": Case(2048, 1, 16, batch=1, pages=40, padding=0.2, sm_count=8),
    "topk2048-h16-sq2-no-splits-page256": Case(2048, 2, 16, batch=1, page=256, pages=8),
    "topk100-h128-splits": Case(100, 1, 128, sm_count=8, padding=0.1),
}


def make_indices(case: Case, seed: int) -> tuple[torch.Tensor, torch.Tensor | None]:
    """Slots drawn from the whole cache (so every token reads pages that
    other tokens use too, with chance repeats), the cache's last slot in
    every row, and the case's padding, empty token, repeats and lengths."""
    g = torch.Generator().manual_seed(seed)
    slots = case.pages * case.page
    shape = (case.batch, case.s_q, case.topk)
    indices = torch.randint(0, slots, shape, generator=g, dtype=torch.int32)
    if case.repeats:
        half = case.topk // 2
        indices[..., half : 2 * half] = indices[..., :half].flip(-1)
    indices[..., case.topk // 3] = slots - 1
    if case.padding:
        indices[torch.rand(shape, generator=g) < case.padding] = -1
    if case.empty_token:
        indices[0, case.s_q - 1] = -1
    topk_length = None
    if case.lengths:
        topk_length = torch.randint(0, case.topk + 1, shape[:2], generator=g, dtype=torch.int32)
        topk_length[0, 0] = case.topk
        for i in range(case.batch):
            for j in range(case.s_q):
                # Past the length nothing is read: not even checked.
                indices[i, j, int(topk_length[i, j]) :] = -12345
    return indices, topk_length


def run_case(backend, case: Case, cache_format: str, seed: int = 0):
    if case.sm_count is not None:
        backend.require_multiprocessors(case.sm_count)
    g = torch.Generator().manual_seed(seed + 1)
    q = (torch.randn(case.batch, case.s_q, case.heads, D, generator=g) * 0.5).bfloat16()
    kcache = random_cache(case.pages, case.page, cache_format, seed)
    indices, topk_length = make_indices(case, seed)
    dev = backend.device
    out, lse = quill_mla.mha_fwd_sparse_kvcache_mla(
        q.to(dev),
        kcache.to(dev),
        indices.to(dev),
        SCALE,
        topk_length=None if topk_length is None else topk_length.to(dev),
    )
    keys = key_rows(kcache, cache_format)
    want_out, want_lse = reference(q, keys, indices, topk_length, SCALE)
    return out.cpu(), lse.cpu(), want_out, want_lse, keys


def check(out, lse, want_out, want_lse, keys) -> None:
    # As the dense tests: probabilities rounded to bf16 before they multiply
    # the values (2^-9 relative, at most 2^-9 max|v| on the average), the
    # output once more (2^-9 |o|), twice that for the combine of splits;
    # float32 sums of 576 products and the fp8 tile are exact by design.
    unit = UNIT_ROUNDOFF[torch.bfloat16]
    v_max = keys[:, :DV].abs().max().item()
    assert out.dtype == torch.bfloat16 and out.shape == want_out.shape
    err = (out.double() - want_out).abs()
    bound = 4 * unit * v_max + 2 * unit * want_out.abs()
    assert (err <= bound).all(), f"worst output error {err.max().item():.3g}"
    assert lse.shape == want_lse.shape
    finite = torch.isfinite(want_lse)
    assert torch.equal(torch.isfinite(lse), finite)
    assert (lse[~finite] == math.inf).all()
    assert (out.double()[~finite.transpose(1, 2)] == 0).all()
    assert torch.allclose(lse.double()[finite], want_lse[finite], rtol=1e-5, atol=1e-4)


@pytest.mark.parametrize("cache_format", ["16-bit", "fp8-grouped"])
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_sparse_attention(backend, case: Case, cache_format: str) -> None:
    out, lse, want_out, want_lse, keys = run_case(backend, case, cache_format)
    if case.empty_token:
        assert (lse[0, :, case.s_q - 1] == math.inf).all()
    check(out, lse, want_out, want_lse, keys)


def test_two_key_heads_share_the_indices(backend) -> None:
    """Each key head's query heads attend to that head's rows of the same slots."""
    g = torch.Generator().manual_seed(7)
    q = (torch.randn(2, 2, 16, D, generator=g) * 0.5).bfloat16()
    kcache = torch.randn(4, 64, 2, D, generator=g).bfloat16()
    indices, _ = make_indices(Case(64, 2, 16, pages=4, padding=0.2), 7)
    dev = backend.device
    out, lse = quill_mla.mha_fwd_sparse_kvcache_mla(
        q.to(dev), kcache.to(dev), indices.to(dev), SCALE
    )
    for head in range(2):
        rows = slice(8 * head, 8 * head + 8)
        keys = kcache[:, :, head].double().flatten(0, 1)
        want = reference(q[:, :, rows], keys, indices, None, SCALE)
        check(out.cpu()[:, :, rows], lse.cpu()[:, rows], *want, keys)


def test_no_entries_at_all(backend) -> None:
    dev = backend.device
    q = torch.randn(2, 1, 16, D).bfloat16().to(dev)
    kcache = random_cache(4, 64, "fp8-grouped", 8).to(dev)
    out, lse = quill_mla.mha_fwd_sparse_kvcache_mla(
        q, kcache, torch.zeros(2, 1, 0, dtype=torch.int32, device=dev), SCALE
    )
    assert (out.cpu() == 0).all() and (lse.cpu() == math.inf).all()


def test_splits_happen_in_the_split_cases(backend) -> None:
    """The split cases do split: the schedule of their counts gives one
    query token several pieces."""
    case = CASES["topk2048-h16-splits"]
    backend.require_multiprocessors(case.sm_count)
    counts = torch.full((1,), case.topk, dtype=torch.int32, device=backend.device)
    _, num_splits = quill_mla.get_mla_metadata(counts, case.heads, 1)
    assert int(num_splits[1] - num_splits[0]) > 1


@pytest.mark.parametrize(
    "bad", ["minus-two", "one-past-the-cache", "length-past-topk"], ids=lambda b: b
)
def test_bad_indices_fault_and_reset_recovers(backend, bad: str) -> None:
    if not backend.emulated:
        pytest.skip("a device fault ends a CUDA context")
    case = Case(64, 1, 16, pages=4)
    q = torch.randn(2, 1, 16, D).bfloat16()
    kcache = random_cache(case.pages, case.page, "16-bit", 3)
    indices, _ = make_indices(case, 3)
    topk_length = None
    if bad == "minus-two":
        indices[1, 0, 7] = -2
    elif bad == "one-past-the-cache":
        indices[0, 0, 63] = case.pages * case.page
    else:
        topk_length = torch.full((2, 1), case.topk + 1, dtype=torch.int32)
    with pytest.raises(RuntimeError, match=r"^CUDA error: ") as fault:
        quill_mla.mha_fwd_sparse_kvcache_mla(q, kcache, indices, SCALE, topk_length=topk_length)
    assert "slot >= -1" in str(fault.value) or "length <= params.topk" in str(fault.value)
    quill_mla.emulator.reset()
    good, _ = make_indices(case, 3)
    out, lse = quill_mla.mha_fwd_sparse_kvcache_mla(q, kcache, good, SCALE)
    keys = key_rows(kcache, "16-bit")
    check(out, lse, *reference(q, keys, good, None, SCALE), keys)


def at_offset(t: torch.Tensor, elements: int) -> torch.Tensor:
    """`t`'s values in a contiguous view that starts `elements` into a buffer."""
    buffer = torch.zeros(t.numel() + elements, dtype=t.dtype, device=t.device)
    view = buffer[elements:].view(t.shape)
    view.copy_(t)
    return view


def every_other(t: torch.Tensor) -> torch.Tensor:
    """`t`'s values as every other element of its last dimension."""
    wide = torch.full((*t.shape[:-1], 2 * t.shape[-1]), -7, dtype=t.dtype, device=t.device)
    wide[..., ::2] = t
    return wide[..., ::2]


def padded(t: torch.Tensor, width: int) -> torch.Tensor:
    """`t`'s values in a view of a buffer whose last dimension is `width` wide."""
    wide = torch.full((*t.shape[:-1], width), -7, dtype=t.dtype, device=t.device)
    wide[..., : t.shape[-1]] = t
    return wide[..., : t.shape[-1]]


def transposed(t: torch.Tensor) -> torch.Tensor:
    """`t`'s values in a transposed buffer (a view whose first stride is 1)."""
    return t.t().contiguous().t()


# Views callers pass: each is read as it is or served from a copy, and gives
# the result of its contiguous twin. (name, view of q, of indices, of
# topk_length; None leaves the argument as it is).
VIEWS = [
    ("q-odd-offset", lambda q: at_offset(q, 1), None, None),
    ("q-offset-of-8-bytes", lambda q: at_offset(q, 4), None, None),
    ("q-row-of-580", lambda q: padded(q, 580), None, None),
    ("indices-odd-offset", None, lambda i: at_offset(i, 1), None),
    ("indices-rows-of-67", None, lambda i: padded(i, i.shape[-1] + 3), None),
    # One length for every row: the shortest, whose entries all rows hold.
    ("topk_length-expanded", None, None, lambda n: n.min().reshape(1, 1).expand(n.shape)),
    ("topk_length-strided", None, None, every_other),
    ("topk_length-transposed", None, None, transposed),
    ("topk_length-odd-offset", None, None, lambda n: at_offset(n, 1)),
]


@pytest.mark.parametrize(
    ("q_view", "indices_view", "length_view"),
    [v[1:] for v in VIEWS],
    ids=[v[0] for v in VIEWS],
)
def test_views_of_the_inputs(backend, q_view, indices_view, length_view) -> None:
    # Two query tokens of 16 heads on one key head, lengths that differ per
    # token (so that a wrong stride reads another token's length).
    case = Case(64, 2, 16, batch=2, pages=4, lengths=True, padding=0.1)
    g = torch.Generator().manual_seed(17)
    q = (torch.randn(case.batch, case.s_q, case.heads, D, generator=g) * 0.5).bfloat16()
    kcache = random_cache(case.pages, case.page, "16-bit", 17)
    indices, topk_length = make_indices(case, 17)
    topk_length[1, 0] = 5
    dev = backend.device
    view = {
        "q": (q_view or (lambda t: t))(q.to(dev)),
        "indices": (indices_view or (lambda t: t))(indices.to(dev)),
        "topk_length": (length_view or (lambda t: t))(topk_length.to(dev)),
    }
    assert torch.equal(view["q"].cpu(), q) and torch.equal(view["indices"].cpu(), indices)
    lengths = view["topk_length"].cpu()
    out, lse = quill_mla.mha_fwd_sparse_kvcache_mla(
        view["q"], kcache.to(dev), view["indices"], SCALE, topk_length=view["topk_length"]
    )
    keys = key_rows(kcache, "16-bit")
    check(out.cpu(), lse.cpu(), *reference(q, keys, indices, lengths, SCALE), keys)


def sparse_args(dev: torch.device) -> dict:
    """Arguments the sparse operator accepts: one query token of 16 heads,
    a one-head bf16 cache of 4 pages and 64 indices."""
    return dict(
        q=torch.zeros(1, 1, 16, D, dtype=torch.bfloat16, device=dev),
        kcache=torch.zeros(4, 64, D, dtype=torch.bfloat16, device=dev),
        indices=torch.zeros(1, 1, 64, dtype=torch.int32, device=dev),
        softmax_scale=SCALE,
        topk_length=None,
    )


def argument_error_cases(dev: torch.device) -> list:
    """(name, changed arguments, the start of the error's first line): every
    check of the sparse entry point that a call on this device can reach."""
    bf16, i32 = torch.bfloat16, torch.int32

    def zeros(*shape, dtype=bf16):
        return torch.zeros(*shape, dtype=dtype, device=dev)

    contiguous = "Input tensor must have contiguous last dimension"
    return [
        ("q-dims", dict(q=zeros(1, 16, D)), "q must be 4-dimensional"),
        ("q-dtype", dict(q=zeros(1, 1, 16, D).half()), "q must have dtype bfloat16"),
        (
            "q-head-size",
            dict(q=zeros(1, 1, 16, 512)),
            "q must have 576 channels per head",
        ),
        ("q-last-dim", dict(q=zeros(1, 1, 16, 2 * D)[..., ::2]), contiguous),
        (
            "kcache-dims",
            dict(kcache=zeros(64, D)),
            "kcache must have shape (num_blocks",
        ),
        ("kcache-format", dict(kcache=zeros(4, 64, D).half()), "kcache of dtype Half"),
        (
            "kcache-fp8-row",
            dict(kcache=zeros(4, 64, D, dtype=torch.uint8)),
            "kcache of dtype Byte",
        ),
        ("kcache-last-dim", dict(kcache=zeros(4, 64, 2 * D)[..., ::2]), contiguous),
        (
            "no-key-head",
            dict(kcache=zeros(4, 64, 0, D)),
            "kcache must have 1 to 65535 heads",
        ),
        (
            "heads-not-divisible",
            dict(kcache=zeros(4, 64, 3, D)),
            "Number of heads in key/value must divide number of heads in query",
        ),
        (
            "page-48",
            dict(kcache=zeros(4, 48, D)),
            "page_block_size must be a power of two",
        ),
        (
            "page-512",
            dict(kcache=zeros(1, 512, D)),
            "page_block_size must be a power of two",
        ),
        (
            "slots-past-int32",
            dict(kcache=zeros(1, 64, D).expand(2**25 + 1, 64, D)),
            "kcache may hold at most 2^31 - 1 token slots",
        ),
        (
            "cache-unaligned",
            dict(kcache=zeros(4 * 64 * D + 1)[1:].view(4, 64, D)),
            "kcache must start at a multiple of 16 bytes",
        ),
        (
            "page-stride",
            dict(kcache=zeros(4, 64 * D + 1)[:, : 64 * D].unflatten(1, (64, D))),
            "kcache's page stride must be a multiple of 16 bytes",
        ),
        (
            "indices-dtype",
            dict(indices=zeros(1, 1, 64, dtype=torch.int64)),
            "indices must have dtype int32",
        ),
        (
            "indices-dims",
            dict(indices=zeros(1, 64, dtype=i32)),
            "indices must have shape (batch_size",
        ),
        (
            "indices-batch",
            dict(indices=zeros(2, 1, 64, dtype=i32)),
            "indices must have shape (batch_size",
        ),
        (
            "topk-past-limit",
            dict(indices=zeros(1, 1, 1, dtype=i32).expand(1, 1, 2**30)),
            "indices may have at most",
        ),
        (
            "indices-rows",
            dict(indices=zeros(1, 1, 64, 2, dtype=i32)[..., 0]),
            "indices must have contiguous rows",
        ),
        (
            "length-dtype",
            dict(topk_length=zeros(1, 1, dtype=torch.int64)),
            "topk_length must have dtype int32",
        ),
        (
            "length-shape",
            dict(topk_length=zeros(2, dtype=i32)),
            "topk_length must have shape (batch_size, seqlen_q)",
        ),
        (
            "query-tokens",
            dict(q=zeros(1, 4096, 1, D), indices=zeros(1, 4096, 64, dtype=i32)),
            "sparse attention serves fewer than 4096 query tokens per call",
        ),
        (
            "rows-past-int32",
            dict(
                q=zeros(1, 1, 1, D).expand(1, 4095, 2**31 // 4095 + 1, D),
                indices=zeros(1, 4095, 64, dtype=i32),
            ),
            "q may have at most 2^31 - 1 rows",
        ),
        (
            "scale-negative",
            dict(softmax_scale=-1.0),
            "softmax_scale must be a positive",
        ),
        ("scale-nan", dict(softmax_scale=math.nan), "softmax_scale must be a positive"),
        (
            "scale-infinite",
            dict(softmax_scale=math.inf),
            "softmax_scale must be a positive",
        ),
        (
            "scale-below-float32",
            dict(softmax_scale=1e-39),
            "softmax_scale must be a positive",
        ),
    ]


@pytest.mark.parametrize("name", [c[0] for c in argument_error_cases(torch.device("cpu"))])
def test_argument_errors_name_the_argument(backend, name) -> None:
    _, changes, message = next(c for c in argument_error_cases(backend.device) if c[0] == name)
    args = {**sparse_args(backend.device), **changes}
    with pytest.raises(RuntimeError) as error:
        quill_mla.mha_fwd_sparse_kvcache_mla(
            args["q"],
            args["kcache"],
            args["indices"],
            args["softmax_scale"],
            topk_length=args["topk_length"],
        )
    assert str(error.value).splitlines()[0].startswith(message), str(error.value)


def test_device_other_than_9_0_is_refused_first(backend) -> None:
    if not backend.emulated:
        pytest.skip("needs a device of another compute capability")
    # The query's dtype would fail a later check: the capability comes first.
    args = sparse_args(backend.device)
    args["q"] = args["q"].half()
    quill_mla.emulator.set_device(compute_capability=(8, 0))
    with pytest.raises(RuntimeError) as error:
        quill_mla.mha_fwd_sparse_kvcache_mla(
            args["q"], args["kcache"], args["indices"], args["softmax_scale"]
        )
    first = str(error.value).splitlines()[0]
    assert first == "mha_fwd_sparse_kvcache_mla needs a device of compute capability 9.0", first


def test_traces_on_meta_refuse_what_the_call_refuses() -> None:
    # All meta: the fake gives the shapes of a served call and refuses the
    # caches and queries the entry point refuses.
    q = torch.zeros(1, 1, 16, D, dtype=torch.bfloat16, device="meta")
    indices = torch.zeros(1, 1, 64, dtype=torch.int32, device="meta")
    kcache = torch.zeros(4, 64, D, dtype=torch.bfloat16, device="meta")
    out, lse = quill_mla.mha_fwd_sparse_kvcache_mla(q, kcache, indices, SCALE)
    assert out.shape == (1, 1, 16, DV) and lse.shape == (1, 16, 1)
    flat = torch.zeros(4, 64, D, dtype=torch.float8_e4m3fn, device="meta")
    with pytest.raises(RuntimeError, match="not a cache format of sparse attention"):
        quill_mla.mha_fwd_sparse_kvcache_mla(q, flat, indices, SCALE)
    with pytest.raises(RuntimeError, match="q must have dtype bfloat16"):
        quill_mla.mha_fwd_sparse_kvcache_mla(q.half(), kcache, indices, SCALE)


@pytest.mark.parametrize("name", ["q", "kcache", "indices", "topk_length"])
def test_a_meta_tensor_beside_real_ones_is_refused(backend, name: str) -> None:
    dev = backend.device
    args = {
        "q": torch.zeros(1, 1, 16, D, dtype=torch.bfloat16, device=dev),
        "kcache": torch.zeros(4, 64, D, dtype=torch.bfloat16, device=dev),
        "indices": torch.zeros(1, 1, 64, dtype=torch.int32, device=dev),
        "topk_length": torch.zeros(1, 1, dtype=torch.int32, device=dev),
    }
    args[name] = args[name].to("meta")
    names = {"cpu": "the emulated device (a CPU tensor)", "cuda": "CUDA"}
    with pytest.raises(RuntimeError, match=f"^{name} must be on {re.escape(names[dev.type])}"):
        quill_mla.mha_fwd_sparse_kvcache_mla(
            args["q"], args["kcache"], args["indices"], SCALE, topk_length=args["topk_length"]
        )


def test_opcheck(backend) -> None:
    q = torch.randn(2, 2, 16, D).bfloat16().to(backend.device)
    kcache = random_cache(4, 64, "16-bit", 5).to(backend.device)
    indices, _ = make_indices(Case(64, 2, 16, pages=4, padding=0.2), 5)
    length = torch.tensor([[64, 10], [0, 33]], dtype=torch.int32)
    torch.library.opcheck(
        torch.ops.quill_mla.mha_fwd_sparse_kvcache_mla.default,
        (q, kcache, indices.to(backend.device)),
        {"softmax_scale": SCALE, "topk_length": length.to(backend.device)},
    )


def test_compiled_step_over_changing_batch_sizes(backend) -> None:
    def step(q, kcache, indices):
        return quill_mla.mha_fwd_sparse_kvcache_mla(q, kcache, indices, SCALE)

    compiled = torch.compile(step, fullgraph=True, dynamic=True)
    kcache = random_cache(8, 64, "fp8-grouped", 6)
    keys = key_rows(kcache, "fp8-grouped")
    dev = backend.device
    for batch in (2, 3, 5):
        case = Case(64, 1, 16, batch=batch, pages=8, padding=0.25)
        q = torch.randn(batch, 1, 16, D).bfloat16()
        indices, _ = make_indices(case, batch)
        out, lse = compiled(q.to(dev), kcache.to(dev), indices.to(dev))
        check(out.cpu(), lse.cpu(), *reference(q, keys, indices, None, SCALE), keys)
