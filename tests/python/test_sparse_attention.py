"""Sparse decode attention against a float64 reference that gathers the
selected cache rows itself (decoding grouped fp8 from the raw bytes): -1
entries dropped, repeats counted, indices anywhere in the cache; device
faults for entries outside it; opcheck and a compiled step."""

from __future__ import annotations

import math
from dataclasses import dataclass

import pytest
import torch
from test_attention import DV, E4M3, GROUPED_ROW, UNIT_ROUNDOFF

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
        [codes, scales.contiguous().view(torch.uint8), rope.contiguous().view(torch.uint8)], -1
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


def test_argument_errors_name_the_argument(backend) -> None:
    dev = backend.device
    q = torch.zeros(1, 1, 16, D, dtype=torch.bfloat16, device=dev)
    kcache = torch.zeros(4, 64, D, dtype=torch.bfloat16, device=dev)
    indices = torch.zeros(1, 1, 64, dtype=torch.int32, device=dev)
    with pytest.raises(RuntimeError, match="indices must have dtype int32"):
        quill_mla.mha_fwd_sparse_kvcache_mla(q, kcache, indices.long(), SCALE)
    with pytest.raises(RuntimeError, match=r"indices must have shape \(batch_size, seqlen_q"):
        quill_mla.mha_fwd_sparse_kvcache_mla(q, kcache, indices[0], SCALE)
    with pytest.raises(RuntimeError, match="indices must have contiguous rows"):
        wide = torch.zeros(1, 1, 64, 2, dtype=torch.int32, device=dev)[..., 0]
        quill_mla.mha_fwd_sparse_kvcache_mla(q, kcache, wide, SCALE)
    with pytest.raises(RuntimeError, match="not a cache format of sparse attention"):
        quill_mla.mha_fwd_sparse_kvcache_mla(q, kcache.half(), indices, SCALE)
    with pytest.raises(RuntimeError, match="q must have dtype bfloat16"):
        quill_mla.mha_fwd_sparse_kvcache_mla(q.half(), kcache, indices, SCALE)
    with pytest.raises(RuntimeError, match="softmax_scale must be a positive"):
        quill_mla.mha_fwd_sparse_kvcache_mla(q, kcache, indices, -1.0)
    with pytest.raises(RuntimeError, match=r"topk_length must have shape"):
        length = torch.zeros(2, dtype=torch.int32, device=dev)
        quill_mla.mha_fwd_sparse_kvcache_mla(q, kcache, indices, SCALE, topk_length=length)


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
