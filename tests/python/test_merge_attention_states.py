"""quill_mla.merge_attention_states: the merge of attention results over
disjoint key sets, against a float64 merge; its operator checks and
torch.compile."""

from __future__ import annotations

import dataclasses
import math

import pytest
import torch

import quill_mla

OPS = torch.ops.quill_mla


def merge_reference(
    outs: list[torch.Tensor], lses: list[torch.Tensor]
) -> tuple[torch.Tensor, torch.Tensor]:
    """The merge in float64: weights exp(lse_k - lse) over the parts that hold
    keys (lse_k finite), output 0 and lse +inf where none does."""
    lse = torch.stack([x.double() for x in lses])  # [parts, batch, heads, s_q]
    held = torch.isfinite(lse)
    lse = torch.where(held, lse, -math.inf)
    total = torch.logsumexp(lse, dim=0)
    empty = total == -math.inf
    weights = torch.where(held, torch.exp(lse - torch.where(empty, 0.0, total)), 0.0)
    out = sum(w.transpose(1, 2)[..., None] * o.double() for w, o in zip(weights, outs, strict=True))
    return out, torch.where(empty, math.inf, total)


@dataclasses.dataclass(frozen=True)
class Case:
    parts: int
    dtype: torch.dtype = torch.bfloat16
    s_q: int = 1
    heads: int = 16
    head_size: int = 512
    batch: int = 3
    # Parts whose call saw no key of any row (a shard that holds none of
    # the sequences' tokens).
    empty_parts: tuple[int, ...] = ()
    # Rows with no key in any part.
    empty_rows: bool = False
    # The lse as the attention returns it: a transposed view of [batch, s_q,
    # heads] (not contiguous for s_q > 1); else contiguous [batch, heads, s_q].
    attention_lse: bool = True
    # Output views that start off the 16-byte grid (an element past a
    # wider buffer's start).
    misaligned: bool = False


CASES = [
    pytest.param(Case(1), id="one-part"),
    pytest.param(Case(2, s_q=3), id="two-parts-s_q-3"),
    pytest.param(Case(3, torch.float16, s_q=3, empty_parts=(1,)), id="fp16-empty-shard"),
    pytest.param(Case(4, torch.float32, s_q=2, empty_rows=True), id="fp32-empty-rows"),
    pytest.param(Case(4, empty_parts=(0, 3), empty_rows=True), id="bf16-empty-shards-and-rows"),
    pytest.param(Case(2, torch.float16, attention_lse=False), id="contiguous-lse"),
    pytest.param(Case(2, s_q=3, empty_parts=(0, 1)), id="all-parts-empty"),
    # Channels that do not fill 16-byte vectors, and misaligned views: the
    # element-wise instance.
    pytest.param(Case(3, head_size=36, s_q=2, empty_rows=True), id="odd-head-size"),
    pytest.param(Case(2, torch.float32, misaligned=True), id="misaligned-views"),
    # More parts than one launch takes: rounds through float32.
    pytest.param(Case(20, s_q=2, heads=4, empty_parts=(5, 17), empty_rows=True), id="20-parts"),
    pytest.param(Case(2, batch=0), id="no-rows"),
]


def make_parts(case: Case, device: torch.device, seed: int = 0):
    generator = torch.Generator().manual_seed(seed)
    shape = (case.batch, case.s_q, case.heads, case.head_size)
    outs, lses = [], []
    for k in range(case.parts):
        out = torch.randn(shape, generator=generator)
        # Spread wide enough that some weights underflow against the largest.
        lse = torch.rand((case.batch, case.s_q, case.heads), generator=generator) * 60 - 10
        if k in case.empty_parts:
            lse.fill_(math.inf)
            out.zero_()
        if case.empty_rows and case.batch > 0:
            lse[0, :, 1] = math.inf
            out[0, :, 1] = 0
        lse = lse.transpose(1, 2) if case.attention_lse else lse.transpose(1, 2).contiguous()
        out = out.to(case.dtype).to(device)
        if case.misaligned:
            buffer = torch.empty(out.numel() + 1, dtype=case.dtype, device=device)
            out = buffer[1:].view(shape).copy_(out)
        outs.append(out)
        lses.append(lse.to(device))
    return outs, lses


# The unit roundoff of the merged output's type (it is rounded once from
# float32: 8 and 11 significant bits), and the float32 merge itself:
# exponentials of lse differences up to 60 and a sum of up to 20 terms.
ROUNDING = {torch.bfloat16: 2.0**-8, torch.float16: 2.0**-11, torch.float32: 0.0}
FLOAT32_MERGE = 2e-5


def check_merged(case: Case, outs, lses, out, lse) -> None:
    want_out, want_lse = merge_reference(outs, lses)
    assert out.dtype == case.dtype and out.shape == want_out.shape
    assert lse.dtype == torch.float32 and lse.shape == want_lse.shape
    scale = max((o.abs().max().item() for o in outs if o.numel()), default=1.0)
    error = (out.double().cpu() - want_out.cpu()).abs()
    bound = ROUNDING[case.dtype] * want_out.cpu().abs() + FLOAT32_MERGE * scale
    assert (error <= bound).all(), f"largest output error {error.max().item()}"
    want_lse = want_lse.cpu()
    empty = want_lse == math.inf
    assert torch.equal(lse.cpu() == math.inf, empty)
    finite = ~empty
    assert torch.allclose(lse.cpu().double()[finite], want_lse[finite], rtol=0, atol=1e-5)
    if case.empty_rows and case.batch > 0:
        assert (out[0, :, 1] == 0).all() and (lse[0, 1] == math.inf).all()


@pytest.mark.parametrize("case", CASES)
def test_merge_matches_the_float64_merge(backend, case: Case) -> None:
    outs, lses = make_parts(case, backend.device)
    out, lse = quill_mla.merge_attention_states(outs, lses)
    check_merged(case, outs, lses, out, lse)


def test_merge_of_halves_equals_attention_over_the_whole(backend) -> None:
    """Two attention calls over the two halves of each sequence's keys, merged,
    give the call over all of them (a sequence whose second half is empty:
    that call's row has no key)."""
    from attention_cases import DV, SCALE, make_batch

    batch = make_batch([130, 64], 16, 1, 1, torch.bfloat16, seed=3)
    q = batch.q.to(backend.device)
    kcache = batch.kcache.to(backend.device)
    table = batch.block_table.to(backend.device)

    def attend(seqlens: torch.Tensor, block_table: torch.Tensor):
        seqlens = seqlens.to(backend.device)
        metadata, splits = quill_mla.get_mla_metadata(seqlens, 16, 1)
        return quill_mla.mha_fwd_kvcache_mla(
            q, kcache, None, DV, seqlens, block_table, SCALE, False, metadata, splits
        )

    whole = attend(batch.seqlens, table)
    # The first 64 keys of each sequence, and the rest (pages of 64: the
    # second half starts at its table's second column).
    first = attend(torch.clamp(batch.seqlens, max=64), table)
    rest = attend(torch.clamp(batch.seqlens - 64, min=0), table[:, 1:].contiguous())
    out, lse = quill_mla.merge_attention_states([first[0], rest[0]], [first[1], rest[1]])
    # Each part is rounded to bf16 before the merge: a few units in its last place.
    assert torch.allclose(out.float(), whole[0].float(), rtol=0, atol=2e-2 * whole[0].abs().max())
    assert torch.allclose(lse, whole[1], rtol=0, atol=1e-4)


def test_nan_in_a_part_shows_in_its_rows(backend) -> None:
    outs, lses = make_parts(Case(3, torch.float32, s_q=2), backend.device)
    lses[1][1, 2, 0] = math.nan
    out, lse = quill_mla.merge_attention_states(outs, lses)
    assert lse[1, 2, 0].isnan() and out[1, 0, 2].isnan().all()
    assert torch.isfinite(lse[0]).all() and torch.isfinite(out[0]).all()


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda o, s: (o, s[:1]), "outs and lses must hold as many tensors"),
        (lambda o, s: ([o[0], o[1][:, :, :8]], s), r"outs\[1\] must have the shape of outs\[0\]"),
        (lambda o, s: ([o[0], o[1].half()], s), r"outs\[1\] must have the dtype of outs\[0\]"),
        (
            lambda o, s: ([o[0].int(), o[1].int()], s),
            "must have dtype bfloat16, float16 or float32",
        ),
        (lambda o, s: (o, [s[0], s[1].double()]), r"lses\[1\] must have dtype float32"),
        (lambda o, s: (o, [s[0], s[1][:, :, :1]]), r"lses\[1\] must have shape"),
        (
            lambda o, s: ([o[0], o[1].transpose(2, 3).contiguous().transpose(2, 3)], s),
            "Input tensor must have contiguous last dimension\nouts\\[1\\] has stride",
        ),
    ],
)
def test_refusals_name_the_part(backend, change, message) -> None:
    outs, lses = make_parts(Case(2, s_q=2), backend.device)
    outs, lses = change(outs, lses)
    with pytest.raises(RuntimeError, match=message):
        quill_mla.merge_attention_states(outs, lses)


def test_no_parts_is_refused() -> None:
    with pytest.raises(ValueError, match="needs at least one part"):
        quill_mla.merge_attention_states([], [])


def test_schema_is_functional() -> None:
    schema = OPS.merge_attention_states.default._schema
    assert not schema.is_mutable
    assert str(schema) == (
        "quill_mla::merge_attention_states(Tensor[] outs, Tensor[] lses) -> "
        "(Tensor out, Tensor softmax_lse)"
    )


@pytest.mark.parametrize(
    "case",
    [Case(2, s_q=3, empty_parts=(1,)), Case(3, torch.float16, empty_rows=True)],
    ids=["bf16-s_q-3", "fp16-three-parts"],
)
def test_opcheck(backend, case: Case) -> None:
    outs, lses = make_parts(case, backend.device)
    torch.library.opcheck(OPS.merge_attention_states.default, (outs, lses))
    grad = [outs[0].clone().requires_grad_(), *outs[1:]]
    torch.library.opcheck(
        OPS.merge_attention_states.default, (grad, lses), test_utils="test_autograd_registration"
    )


@pytest.mark.parametrize("name", ["outs", "lses"])
def test_a_meta_part_beside_real_ones_is_refused(backend, name: str) -> None:
    """Refused before anything runs, naming the device the parts must share
    (a meta part would otherwise leave the result uninitialised)."""
    outs, lses = make_parts(Case(2, torch.float32), backend.device)
    parts = {"outs": outs, "lses": lses}
    parts[name][1] = parts[name][1].to("meta")
    with pytest.raises(
        RuntimeError, match=r"must be on the device of outs\[0\], \S+, got one on meta"
    ):
        quill_mla.merge_attention_states(outs, lses)


def test_an_all_meta_call_gives_the_results_shapes(backend) -> None:
    """As the other operators do: a trace on the meta device, answered by the
    fake with the shapes, dtype and layout of a real call's results."""
    outs, lses = make_parts(Case(2, s_q=3), backend.device)
    real_out, real_lse = quill_mla.merge_attention_states(outs, lses)
    out, lse = quill_mla.merge_attention_states(
        [o.to("meta") for o in outs], [x.to("meta") for x in lses]
    )
    assert out.device.type == lse.device.type == "meta"
    assert (out.shape, out.dtype, out.stride()) == (
        real_out.shape,
        real_out.dtype,
        real_out.stride(),
    )
    assert (lse.shape, lse.dtype, lse.stride()) == (
        real_lse.shape,
        real_lse.dtype,
        real_lse.stride(),
    )


def test_backward_is_refused(backend) -> None:
    outs, lses = make_parts(Case(2, torch.float32), backend.device)
    outs[0].requires_grad_()
    out, _ = quill_mla.merge_attention_states(outs, lses)
    with pytest.raises(RuntimeError, match="inference-only"):
        out.sum().backward()


@pytest.mark.parametrize("dynamic", [False, True], ids=["static", "dynamic"])
def test_compiled_merge_equals_eager(backend, dynamic: bool) -> None:
    """A fullgraph compile of a merge between other tensor work, over
    batch sizes and query lengths."""

    def step(outs: list[torch.Tensor], lses: list[torch.Tensor]):
        out, lse = quill_mla.merge_attention_states([o * 1 for o in outs], lses)
        return out.float() * 2, lse + 1

    torch._dynamo.reset()
    compiled = torch.compile(step, fullgraph=True, dynamic=dynamic)
    for batch, s_q in ((2, 1), (3, 3)):
        case = Case(2, s_q=s_q, batch=batch, heads=8, empty_parts=(1,) if s_q == 3 else ())
        outs, lses = make_parts(case, backend.device, seed=batch)
        got = compiled(outs, lses)
        want = step(outs, lses)
        assert torch.equal(got[0], want[0])
        assert torch.equal(got[1], want[1])
