"""The stable operators torch.ops.quill_mla.*: functional schemas, PyTorch's
operator checks (schema, fake kernels, AOT dispatch), defaults, untouched
inputs, determinism and the inference-only backward."""

from __future__ import annotations

import ast
import dataclasses
import inspect
import pydoc

import pytest
import torch
from attention_cases import DV, SCALE, Batch, check, make_batch

import quill_mla

OPS = torch.ops.quill_mla


@dataclasses.dataclass(frozen=True)
class Case:
    lengths: list[int]
    heads: int
    heads_k: int = 1
    s_q: int = 1
    dtype: torch.dtype = torch.bfloat16
    causal: bool = False
    three_dim_cache: bool = False  # [pages, 64, 576]: one key head
    cache_format: str = "16-bit"


CASES = [
    # 16 rows on one key head: a partition per multiprocessor, so the long
    # sequence is cut into many splits and the combine runs.
    pytest.param(Case([200, 3000], heads=16), id="split-sequence"),
    # One key head, 16 heads, 2 positions: the returned lse is a strided view.
    pytest.param(
        Case([64, 130], heads=16, s_q=2, dtype=torch.float16, causal=True), id="fp16-causal"
    ),
    # Two key heads: the unfolding copies instead of viewing.
    pytest.param(Case([0, 700], heads=16, heads_k=2, s_q=3, causal=True), id="two-key-heads"),
    # The fake must count one key head for it, not 576.
    pytest.param(
        Case([90, 200], heads=16, s_q=2, causal=True, three_dim_cache=True), id="3d-cache"
    ),
    # The fp8 layouts: k_scale as a tensor argument, and none.
    pytest.param(
        Case([200, 3000], heads=16, dtype=torch.float16, cache_format="fp8-flat"), id="fp8-flat"
    ),
    pytest.param(
        Case([64, 130], heads=16, s_q=2, causal=True, cache_format="fp8-grouped"),
        id="fp8-grouped-causal",
    ),
]


def on(batch: Batch, device: torch.device) -> Batch:
    tensors = ("q", "kcache", "block_table", "seqlens")
    return dataclasses.replace(batch, **{f: getattr(batch, f).to(device) for f in tensors})


def attention_args(batch: Batch, causal: bool) -> tuple[tuple, dict]:
    """Arguments of the stable attention operator, the schedule computed eagerly."""
    heads_k = 1 if batch.kcache.dim() == 3 else batch.kcache.shape[2]
    rows = batch.q.shape[1] * batch.q.shape[2] // heads_k
    metadata, num_splits = OPS.get_mla_metadata(batch.seqlens, rows, heads_k)
    kwargs = dict(
        head_size_v=DV,
        seqlens_k=batch.seqlens,
        block_table=batch.block_table,
        softmax_scale=SCALE,
        is_causal=causal,
        tile_scheduler_metadata=metadata,
        num_splits=num_splits,
    )
    if batch.k_scale is not None:
        kwargs["k_scale"] = torch.tensor(
            [batch.k_scale], dtype=torch.float32, device=batch.q.device
        )
    return (batch.q, batch.kcache), kwargs


def test_schemas_are_functional_with_documented_names() -> None:
    for name, defaults in (
        ("get_mla_metadata", {}),
        (
            "mha_fwd_kvcache_mla",
            {
                "vcache": None,
                "is_causal": False,
                "k_scale": None,
                "seqlens_k_global": None,
                "kv_shard_stride": 1,
                "kv_shard_offset": None,
            },
        ),
    ):
        schema = getattr(OPS, name).default._schema
        assert not schema.is_mutable, name
        assert all(a.alias_info is None for a in schema.arguments), name
        assert [r.type.kind() for r in schema.returns] == ["TensorType", "TensorType"]
        assert {a.name: a.default_value for a in schema.arguments if a.has_default_value()} == (
            defaults
        )
    # Sizes that callers read off tensor shapes stay symbolic under
    # torch.compile: an int would specialise the graph to one value.
    for name, sizes in (
        ("get_mla_metadata", ["num_heads_per_head_k", "num_heads_k"]),
        ("mha_fwd_kvcache_mla", ["head_size_v"]),
    ):
        schema = str(getattr(OPS, name).default._schema)
        assert all(f"SymInt {size}" in schema for size in sizes), schema
    names = [a.name for a in OPS.mha_fwd_kvcache_mla.default._schema.arguments]
    assert names == [
        "q",
        "kcache",
        "vcache",
        "head_size_v",
        "seqlens_k",
        "block_table",
        "softmax_scale",
        "is_causal",
        "tile_scheduler_metadata",
        "num_splits",
        "k_scale",
        "seqlens_k_global",
        "kv_shard_stride",
        "kv_shard_offset",
    ]


@pytest.mark.parametrize(
    "lengths, rows, heads_k",
    [
        pytest.param([100, 2000, 0], 16, 1, id="split-sequence"),
        pytest.param([5], 128, 1, id="two-query-blocks"),
        pytest.param([64, 65, 640], 64, 2, id="two-key-heads"),
        # More query blocks than multiprocessors: the fake must follow the
        # entry point's partition count here too.
        pytest.param([5], 64 * 140, 1, id="query-blocks-beyond-the-device"),
    ],
)
def test_opcheck_schedule(backend, lengths, rows, heads_k) -> None:
    seqlens = torch.tensor(lengths, dtype=torch.int32, device=backend.device)
    torch.library.opcheck(OPS.get_mla_metadata.default, (seqlens, rows, heads_k))


@pytest.mark.parametrize("case", CASES)
def test_opcheck_attention(backend, case: Case) -> None:
    batch = on(
        make_batch(
            case.lengths,
            case.heads,
            case.heads_k,
            case.s_q,
            case.dtype,
            seed=case.heads,
            cache_format=case.cache_format,
        ),
        backend.device,
    )
    if case.three_dim_cache:
        batch = dataclasses.replace(batch, kcache=batch.kcache[:, :, 0])
    args, kwargs = attention_args(batch, case.causal)
    if case.lengths == [200, 3000]:
        num_splits = kwargs["num_splits"].cpu()
        assert (num_splits[1:] - num_splits[:-1]).max() >= 2, "no sequence was split"
    utils = torch.library._OPCHECK_DEFAULT_UTILS
    if batch.kcache.dtype == torch.float8_e4m3fn:
        # The schema check compares inputs before and after with arithmetic
        # that PyTorch does not implement for float8 tensors.
        utils = tuple(u for u in utils if u != "test_schema")
    torch.library.opcheck(OPS.mha_fwd_kvcache_mla.default, args, kwargs, test_utils=utils)
    # With a query that needs a gradient the outputs do too (the backward
    # refuses, see below), which is what the autograd check asks.
    q = batch.q.clone().requires_grad_()
    torch.library.opcheck(
        OPS.mha_fwd_kvcache_mla.default,
        (q, *args[1:]),
        kwargs,
        test_utils="test_autograd_registration",
    )


def test_values_default_to_the_key_cache_and_match_the_reference(backend) -> None:
    host = make_batch([300, 70], heads=16, s_q=2, seed=4)
    batch = on(host, backend.device)
    args, kwargs = attention_args(batch, causal=True)
    by_default = OPS.mha_fwd_kvcache_mla(*args, **kwargs)
    explicit = OPS.mha_fwd_kvcache_mla(*args, batch.kcache[..., :DV], **kwargs)
    assert isinstance(by_default, tuple) and len(by_default) == 2
    for got, want in zip(by_default, explicit, strict=True):
        assert torch.equal(got, want)
    out, lse = (t.cpu() for t in by_default)
    check(host, out, lse, SCALE, causal=True)


def test_is_causal_defaults_to_false(backend) -> None:
    batch = on(make_batch([130], heads=16, s_q=2, seed=8), backend.device)
    args, kwargs = attention_args(batch, causal=False)
    del kwargs["is_causal"]
    out, _ = OPS.mha_fwd_kvcache_mla(*args, **kwargs)
    causal, _ = OPS.mha_fwd_kvcache_mla(*args, **kwargs, is_causal=True)
    explicit, _ = OPS.mha_fwd_kvcache_mla(*args, **kwargs, is_causal=False)
    assert torch.equal(out, explicit) and not torch.equal(out, causal)


def test_python_functions_take_positions_or_names(backend) -> None:
    batch = on(make_batch([90], heads=16, seed=2), backend.device)
    metadata, num_splits = quill_mla.get_mla_metadata(batch.seqlens, 16, 1)
    positional = quill_mla.mha_fwd_kvcache_mla(
        batch.q, batch.kcache, None, DV, batch.seqlens, batch.block_table, SCALE, False,
        metadata, num_splits,
    )  # fmt: skip
    named = quill_mla.mha_fwd_kvcache_mla(
        batch.q,
        batch.kcache,
        head_size_v=DV,
        seqlens_k=batch.seqlens,
        block_table=batch.block_table,
        softmax_scale=SCALE,
        tile_scheduler_metadata=metadata,
        num_splits=num_splits,
    )
    for got, want in zip(named, positional, strict=True):
        assert torch.equal(got, want)
    with pytest.raises(TypeError, match="missing required arguments: softmax_scale, num_splits"):
        quill_mla.mha_fwd_kvcache_mla(
            batch.q,
            batch.kcache,
            head_size_v=DV,
            seqlens_k=batch.seqlens,
            block_table=batch.block_table,
            tile_scheduler_metadata=metadata,
        )


PUBLIC_FUNCTIONS = [
    quill_mla.get_mla_metadata,
    quill_mla.mha_fwd_kvcache_mla,
    quill_mla.mha_fwd_sparse_kvcache_mla,
    quill_mla.write_kv_cache,
    quill_mla.merge_attention_states,
    quill_mla.slots_from_positions,
]


@pytest.mark.parametrize("function", PUBLIC_FUNCTIONS, ids=lambda f: f.__name__)
def test_help_shows_valid_python_signatures(function) -> None:
    # What help() and inspect show is a signature Python accepts (a required
    # parameter after a defaulted one is not), with no internal placeholder.
    signature = inspect.signature(function)
    ast.parse(f"def {function.__name__}{signature}: pass")
    inspect.Signature(list(signature.parameters.values()))  # validates the order
    text = pydoc.render_doc(function, renderer=pydoc.plaintext)
    assert "object at 0x" not in text


@pytest.mark.parametrize("function", PUBLIC_FUNCTIONS, ids=lambda f: f.__name__)
def test_help_shows_the_annotations_as_types_not_strings(function) -> None:
    # A postponed annotation would show quoted: 'torch.Tensor | None'.
    signature = inspect.signature(function)
    annotations = [p.annotation for p in signature.parameters.values()]
    annotations.append(signature.return_annotation)
    assert not any(isinstance(a, str) for a in annotations), str(signature)
    assert "'" not in str(signature)


def test_package_docstring_lists_every_operator() -> None:
    operators = sorted(
        name.split("::")[1]
        for name in torch._C._dispatch_get_all_op_names()
        if name.startswith("quill_mla::")
    )
    doc = quill_mla.__doc__
    counts = {4: "Four", 5: "Five", 6: "Six", 7: "Seven"}
    assert doc.splitlines()[2].startswith(f"{counts[len(operators)]} operators"), doc
    for name in operators:
        assert f"``{name}``" in doc and hasattr(quill_mla, name), name
    assert ":func:`slots_from_positions`" in doc


def test_help_shows_the_calling_convention() -> None:
    # The optional vcache, head_size_v and is_causal keep their places, so
    # the arguments after them default to None, which stands for "not passed".
    signature = inspect.signature(quill_mla.mha_fwd_kvcache_mla)
    assert str(signature) == (
        "(q: torch.Tensor, kcache: torch.Tensor, vcache: torch.Tensor | None = None, "
        "head_size_v: int = 512, seqlens_k: torch.Tensor | None = None, "
        "block_table: torch.Tensor | None = None, softmax_scale: float | None = None, "
        "is_causal: bool = False, tile_scheduler_metadata: torch.Tensor | None = None, "
        "num_splits: torch.Tensor | None = None, *, k_scale: torch.Tensor | float | None = None, "
        "seqlens_k_global: torch.Tensor | None = None, kv_shard_stride: int = 1, "
        "kv_shard_offset: torch.Tensor | None = None) -> tuple[torch.Tensor, torch.Tensor]"
    )
    text = pydoc.render_doc(quill_mla.mha_fwd_kvcache_mla, renderer=pydoc.plaintext)
    assert "head_size_v: int = 512," in text


def test_inputs_are_neither_written_nor_versioned(backend) -> None:
    # The raw schemas mark q (folded in place of its handle) and five more
    # inputs as written; through the stable operators nothing may change.
    batch = on(make_batch([100, 2000], heads=32, heads_k=2, s_q=2, seed=6), backend.device)
    args, kwargs = attention_args(batch, causal=True)
    inputs = [*args, *(v for v in kwargs.values() if isinstance(v, torch.Tensor))]
    before = [(t.clone(), t._version, t.shape, t.stride()) for t in inputs]
    OPS.get_mla_metadata(batch.seqlens, 32, 2)
    OPS.mha_fwd_kvcache_mla(*args, **kwargs)
    for t, (values, version, shape, stride) in zip(inputs, before, strict=True):
        assert (t._version, t.shape, t.stride()) == (version, shape, stride)
        # The cache's unused slots hold NaN.
        torch.testing.assert_close(t, values, rtol=0, atol=0, equal_nan=True)


def test_results_are_the_same_on_every_call(backend) -> None:
    # All eight columns of the schedule included: none is left unwritten.
    batch = on(make_batch([0, 3000, 64, 700], heads=16, seed=3), backend.device)
    first_schedule = OPS.get_mla_metadata(batch.seqlens, 16, 1)
    args, kwargs = attention_args(batch, causal=False)
    first = OPS.mha_fwd_kvcache_mla(*args, **kwargs)
    for _ in range(2):
        for got, want in zip(
            OPS.get_mla_metadata(batch.seqlens, 16, 1), first_schedule, strict=True
        ):
            assert torch.equal(got, want)
        for got, want in zip(OPS.mha_fwd_kvcache_mla(*args, **kwargs), first, strict=True):
            assert torch.equal(got, want)
    # The last three record where the next row starts; the last row, the end
    # of the batch.
    rows = first_schedule[0]
    assert torch.equal(rows[:-1, 5:], rows[1:][:, [0, 1, 4]])
    assert rows[-1, 5:].tolist() == [4, 0, 0]


def test_backward_is_refused(backend) -> None:
    batch = on(make_batch([100], heads=16, seed=1), backend.device)
    args, kwargs = attention_args(batch, causal=False)
    q = batch.q.clone().requires_grad_()
    out, lse = OPS.mha_fwd_kvcache_mla(q, *args[1:], **kwargs)
    assert out.requires_grad and lse.requires_grad
    for result in (out, lse):
        with pytest.raises(RuntimeError, match="inference-only: it has no backward"):
            result.float().sum().backward(retain_graph=True)
    with torch.inference_mode():
        out, _ = OPS.mha_fwd_kvcache_mla(q, *args[1:], **kwargs)
    assert not out.requires_grad


def test_fake_schedule_follows_the_emulated_device() -> None:
    seqlens = torch.zeros(3, dtype=torch.int32)
    try:
        quill_mla.emulator.set_device(multiprocessor_count=78)
        with torch._subclasses.FakeTensorMode() as mode:
            metadata, num_splits = OPS.get_mla_metadata(mode.from_tensor(seqlens), 128, 1)
        assert metadata.shape == (39, 8) and num_splits.shape == (4,)
    finally:
        quill_mla.emulator.set_device()


def test_all_meta_call_gives_the_results_shapes() -> None:
    # What tracing on the meta device sees; a call that mixes meta with real
    # tensors is refused (the bad-input table).
    batch = make_batch([100, 300], heads=16, s_q=2, seed=2)
    args, kwargs = attention_args(batch, causal=True)
    meta = {k: v.to("meta") if isinstance(v, torch.Tensor) else v for k, v in kwargs.items()}
    out, lse = OPS.mha_fwd_kvcache_mla(*(t.to("meta") for t in args), **meta)
    assert out.device.type == lse.device.type == "meta"
    assert out.shape == (2, 2, 16, DV) and lse.shape == (2, 16, 2)


def test_all_meta_schedule_gives_the_results_shapes() -> None:
    # Tracing on the meta device schedules for the device the graph is for:
    # here (no GPU) the emulated one.
    seqlens = torch.zeros(3, dtype=torch.int32)
    want = [t.shape for t in OPS.get_mla_metadata(seqlens, 128, 1)]
    metadata, num_splits = OPS.get_mla_metadata(seqlens.to("meta"), 128, 1)
    assert metadata.device.type == num_splits.device.type == "meta"
    if quill_mla.cuda_ops is None or not torch.cuda.is_available():
        assert [metadata.shape, num_splits.shape] == want
    assert metadata.shape[1] == 8 and num_splits.shape == (4,)


def test_float32_query_and_cache_are_refused_for_the_query(backend) -> None:
    # The query's dtype is checked after the shapes, whatever the cache: a
    # float32 cache of the query's dtype is not taken for an unknown format.
    batch = make_batch([64], heads=16, seed=4)
    batch = dataclasses.replace(batch, q=batch.q.float(), kcache=batch.kcache.float())
    args, kwargs = attention_args(on(batch, backend.device), causal=False)
    with pytest.raises(RuntimeError) as error:
        OPS.mha_fwd_kvcache_mla(*args, **kwargs)
    assert str(error.value).splitlines()[0] == "Unsupported tensor dtype for query"
