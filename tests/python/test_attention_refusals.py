"""What the attention operator refuses on the host, before any work: its
argument checks (order, messages that say which tensor and what to do), the
key-cache formats it does not serve, and the inputs that PyTorch users produce
by accident (misaligned caches and schedules, out-of-range shapes and scales,
mixed meta tensors), the last in a worker process each (attention_calls)."""

from __future__ import annotations

import pytest
import torch
from attention_calls import CASES, REFUSED, call_raw, valid_args, with_, worker_pool

import quill_mla

STANDARD = (
    "Expected {} to be true, but got false.  (Could this error message be improved?  If so, "
    "please report an enhancement request to PyTorch.)"
)

worker = pytest.fixture(scope="module", name="worker")(worker_pool)


def cases(d: torch.device) -> list:
    a = valid_args(d)
    kc = a["kcache"]
    kf = kc.float()
    return [
        ("key-dtype", with_(a, kcache=kc.half()), "query and key must have the same dtype"),
        # The dtype check comes before the contiguity checks.
        (
            "key-dtype-first",
            with_(a, kcache=kc.half()[..., ::2]),
            "query and key must have the same dtype",
        ),
        (
            "q-last-dim",
            with_(a, q=a["q"][..., ::2]),
            "Input tensor must have contiguous last dimension",
        ),
        (
            "v-last-dim",
            with_(a, vcache=kc[..., ::2]),
            "Input tensor must have contiguous last dimension",
        ),
        (
            "block-table-dtype",
            with_(a, block_table=a["block_table"].long()),
            "block_table must have dtype torch.int32",
        ),
        (
            "block-table-last-dim",
            with_(a, block_table=a["block_table"].t().contiguous().t()),
            "block_table must have contiguous last dimension",
        ),
        ("q-not-4d", with_(a, q=a["q"][0]), "q must be 4-dimensional"),
        (
            "head-size",
            with_(a, q=torch.zeros(2, 1, 16, 570, dtype=torch.bfloat16, device=d)),
            "head_size should be a multiple of 8",
        ),
        ("head-size-v", with_(a, head_size_v=500), "head_size_v should be a multiple of 32"),
        ("batch-0", with_(a, q=a["q"][:0]), "batch size must be postive"),
        (
            "heads-divide",
            with_(
                a,
                q=torch.zeros(2, 1, 16, 576, dtype=torch.bfloat16, device=d),
                kcache=kc.expand(4, 64, 3, 576),
                vcache=kc.expand(4, 64, 3, 576)[..., :512],
            ),
            "Number of heads in key/value must divide number of heads in query",
        ),
        (
            "kcache-shape",
            with_(a, kcache=kc[..., :512], vcache=kc[..., :512]),
            "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)",
        ),
        (
            "vcache-absent",
            with_(a, vcache=None),
            "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)",
        ),
        # The three-dimensional cache is one key head; the raw operator takes
        # no value cache as the whole key cache, as for four dimensions.
        (
            "vcache-absent-3d-cache",
            with_(a, kcache=kc[:, :, 0], vcache=None),
            "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)",
        ),
        # Refused with the shape message, not an index error from reading the
        # sizes the shape checks compare.
        (
            "kcache-2d",
            with_(a, kcache=kc[0, :, 0], vcache=kc[0, :, 0, :512]),
            "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)",
        ),
        (
            "block-table-1d",
            with_(a, block_table=a["block_table"][0]),
            "block_table must have shape (batch_size, max_num_blocks_per_seq)",
        ),
        (
            "block-table-shape",
            with_(a, block_table=a["block_table"][:1]),
            "block_table must have shape (batch_size, max_num_blocks_per_seq)",
        ),
        (
            "seqlens-dtype",
            with_(a, seqlens_k=a["seqlens_k"].long()),
            "seqlens_k must have dtype int32",
        ),
        (
            "seqlens-contiguous",
            with_(a, seqlens_k=torch.zeros(4, dtype=torch.int32, device=d)[::2]),
            "seqlens_k must be contiguous",
        ),
        (
            "seqlens-shape",
            with_(a, seqlens_k=a["seqlens_k"][:1]),
            "seqlens_k must have shape (batch_size)",
        ),
        (
            "metadata-dtype",
            with_(a, tile_scheduler_metadata=a["tile_scheduler_metadata"].long()),
            "tile_scheduler_metadata must have dtype int32",
        ),
        (
            "metadata-columns",
            with_(a, tile_scheduler_metadata=a["tile_scheduler_metadata"][:, :7]),
            STANDARD.format("tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize"),
        ),
        (
            "metadata-contiguous",
            with_(
                a, tile_scheduler_metadata=torch.zeros(8, 16, dtype=torch.int32, device=d)[:, ::2]
            ),
            "tile_scheduler_metadata must be contiguous",
        ),
        (
            "splits-dtype",
            with_(a, num_splits=a["num_splits"].long()),
            "num_splits must have dtype int32",
        ),
        (
            "splits-contiguous",
            with_(a, num_splits=torch.zeros(6, dtype=torch.int32, device=d)[::2]),
            "num_splits must be contiguous",
        ),
        # head_size 512 passes the multiple-of-8 check and fails only here.
        (
            "head-size-576",
            with_(
                a,
                q=torch.zeros(2, 1, 16, 512, dtype=torch.bfloat16, device=d),
                kcache=kc[..., :512].contiguous(),
                vcache=kc[..., :512].contiguous(),
            ),
            STANDARD.format("head_size == 576"),
        ),
        # Refused here instead of ending the process in the launcher.
        ("value-head-size", with_(a, head_size_v=576, vcache=kc), "head_size_v must be 512"),
        (
            "distinct-vcache",
            with_(a, vcache=kc[..., :512].clone()),
            "vcache must be the key cache itself",
        ),
        *(
            (
                f"page-size-{page}",
                with_(a, kcache=paged, vcache=paged[..., :512]),
                "page_block_size must be a power of two from 1 to 256 tokens (1, 2, 4, 8, 16, "
                f"32, 64, 128 or 256), got {page}",
            )
            for page, paged in [
                (48, torch.zeros(6, 48, 1, 576, dtype=torch.bfloat16, device=d)),
                (512, torch.zeros(1, 512, 1, 576, dtype=torch.bfloat16, device=d)),
            ]
        ),
        (
            "no-partition",
            with_(a, tile_scheduler_metadata=a["tile_scheduler_metadata"][:0]),
            "tile_scheduler_metadata must have between 1 and 160 rows",
        ),
        (
            "too-many-partitions",
            with_(a, tile_scheduler_metadata=torch.zeros(161, 8, dtype=torch.int32, device=d)),
            "tile_scheduler_metadata must have between 1 and 160 rows",
        ),
        (
            "splits-length",
            with_(a, num_splits=a["num_splits"][:2]),
            "num_splits must have shape (batch_size + 1)",
        ),
        (
            "unsupported-dtype",
            with_(a, q=a["q"].float(), kcache=kf, vcache=kf[..., :512]),
            "Unsupported tensor dtype for query",
        ),
    ]


CASE_NAMES = [c[0] for c in cases(torch.device("cpu"))]


@pytest.mark.parametrize("name", CASE_NAMES)
def test_argument_checks(backend, name) -> None:
    _, args, message = next(c for c in cases(backend.device) if c[0] == name)
    with pytest.raises(RuntimeError) as error:
        call_raw(backend, args)
    assert str(error.value).splitlines()[0].startswith(message), str(error.value)


def explained_cases(d: torch.device) -> list:
    """(name, arguments, the fixed first line, the line that says which tensor
    and what to do)."""
    a = valid_args(d)
    kc = a["kcache"]
    contiguous = "Input tensor must have contiguous last dimension"
    vcache_shape = "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)"
    return [
        (
            "q-last-dim",
            with_(a, q=a["q"][..., ::2]),
            contiguous,
            "q has stride 2 in its last dimension; pass q.contiguous()",
        ),
        (
            "k-last-dim",
            with_(a, kcache=torch.zeros(4, 64, 1, 1152, dtype=kc.dtype, device=d)[..., ::2]),
            contiguous,
            "kcache has stride 2 in its last dimension; the cache is never copied: pass one whose "
            "channels are contiguous",
        ),
        (
            "v-last-dim",
            with_(a, vcache=kc[..., ::2]),
            contiguous,
            "vcache has stride 2 in its last dimension; pass kcache[..., :512]",
        ),
        (
            "head-size-v-511",
            with_(a, head_size_v=511),
            "head_size_v should be a multiple of 32",
            "head_size_v is 511; the kernels take value heads of 512 channels, the first ones of "
            "each key row",
        ),
        (
            "head-size-v-256",
            with_(a, head_size_v=256),
            vcache_shape,
            "vcache has shape [4, 64, 1, 512] for head_size_v 256; pass head_size_v 512 and "
            "vcache = kcache[..., :512]",
        ),
        (
            "vcache-absent",
            with_(a, vcache=None),
            vcache_shape,
            "vcache is None, so kcache stands in for it; it has shape [4, 64, 1, 576] for "
            "head_size_v 512; pass head_size_v 512 and vcache = kcache[..., :512]",
        ),
        (
            "query-head-size",
            with_(a, q=torch.zeros(2, 1, 16, 512, dtype=torch.bfloat16, device=d)),
            "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)",
            "kcache has shape [4, 64, 1, 576] and q has head size 512 (its last dimension): q "
            "must have 576 channels per head and kcache 576 per token and head in this cache "
            "format",
        ),
        (
            "seqlens-int64",
            with_(a, seqlens_k=a["seqlens_k"].long()),
            "seqlens_k must have dtype int32",
            "seqlens_k has dtype Long; pass seqlens_k.to(torch.int32)",
        ),
        (
            "seqlens-2d",
            with_(a, seqlens_k=a["seqlens_k"][:, None]),
            "seqlens_k must have shape (batch_size)",
            "seqlens_k has shape [2, 1] for a batch of 2 sequences (q's first dimension); pass one "
            "key length per sequence, flattened",
        ),
    ]


@pytest.mark.parametrize("name", [c[0] for c in explained_cases(torch.device("cpu"))])
def test_messages_name_the_tensor_and_what_to_do(backend, name) -> None:
    # The fixed text stays the first line, whole; the next one explains it.
    _, args, first, second = next(c for c in explained_cases(backend.device) if c[0] == name)
    with pytest.raises(RuntimeError) as error:
        call_raw(backend, args)
    assert str(error.value).splitlines()[:2] == [first, second], str(error.value)


def test_int64_key_lengths_say_how_to_pass_int32_in_both_operators(backend) -> None:
    # Each operator keeps its first line; the second, the same for both, says
    # what to do.
    seqlens = torch.tensor([64, 100], dtype=torch.int64, device=backend.device)
    with pytest.raises(RuntimeError) as schedule:
        quill_mla.get_mla_metadata(seqlens, 16, 1)
    with pytest.raises(RuntimeError) as attention:
        call_raw(backend, with_(valid_args(backend.device), seqlens_k=seqlens))
    hint = "seqlens_k has dtype Long; pass seqlens_k.to(torch.int32)"
    assert str(schedule.value).splitlines()[:2] == [
        STANDARD.format("seqlens_k.dtype() == torch::kInt32"),
        hint,
    ]
    assert str(attention.value).splitlines()[:2] == ["seqlens_k must have dtype int32", hint]


def test_long_causal_query_is_refused(backend) -> None:
    args = with_(valid_args(backend.device, s_q=66), is_causal=True)
    with pytest.raises(RuntimeError, match="causal attention supports at most 65 query tokens"):
        call_raw(backend, args)
    # Without the causal mask any length runs.
    out, lse = call_raw(backend, with_(args, is_causal=False))
    assert out.shape == (2, 66, 16, 512) and lse.shape == (2, 16, 66)


def test_device_other_than_9_0_is_refused_first(backend) -> None:
    if not backend.emulated:
        pytest.skip("needs a device of another compute capability")
    # The key's dtype would fail a later check: the capability comes first.
    args = valid_args(backend.device)
    args = with_(args, kcache=args["kcache"].half())
    quill_mla.emulator.set_device(compute_capability=(8, 0))
    with pytest.raises(RuntimeError) as error:
        call_raw(backend, args)
    assert str(error.value).splitlines()[0] == STANDARD.format("is_sm90")


FORMATS_NAMED = "supported key caches: the query's dtype (bf16 or fp16) with 576 channels"


def fp8_cases(d: torch.device) -> list:
    """Caches the kernels do not serve, through the package's function (which
    routes every cache but a 16-bit one without a scale to the fp8 operator):
    each refusal names the supported formats."""
    a = valid_args(d)
    flat = torch.zeros(4, 64, 1, 576, dtype=torch.float8_e4m3fn, device=d)
    grouped = torch.zeros(4, 64, 1, 656, dtype=torch.uint8, device=d)
    scale = torch.ones(1, dtype=torch.float32, device=d)

    def cache(kcache, **changes):
        return with_(a, kcache=kcache, vcache=kcache[..., :512], **changes)

    return [
        ("e5m2", cache(flat.view(torch.float8_e5m2), k_scale=scale), "kcache of dtype"),
        ("grouped-row-in-bf16", cache(grouped.bfloat16()), "kcache of dtype BFloat16 with 656"),
        ("grouped-fp16-query", cache(grouped, q=a["q"].half()), "a grouped fp8 cache"),
        ("grouped-with-k-scale", cache(grouped, k_scale=scale), "k_scale is for the flat"),
        ("flat-without-k-scale", cache(flat), "k_scale is required"),
        ("flat-k-scale-float64", cache(flat, k_scale=scale.double()), "k_scale must be a 1-"),
        ("flat-k-scale-two-values", cache(flat, k_scale=scale.repeat(2)), "k_scale must be a 1-"),
        ("flat-fp32-query", cache(flat, q=a["q"].float(), k_scale=scale), "a flat fp8 cache"),
        # Told to drop the scale, not that its cache is not served.
        (
            "bf16-with-k-scale",
            cache(a["kcache"], k_scale=scale),
            "k_scale applies to the flat fp8 cache only (a BFloat16 cache",
        ),
    ]


FP8_CASE_NAMES = [c[0] for c in fp8_cases(torch.device("cpu"))]


@pytest.mark.parametrize("name", FP8_CASE_NAMES)
def test_unserved_cache_formats_are_refused_naming_the_served_ones(backend, name) -> None:
    _, args, message = next(c for c in fp8_cases(backend.device) if c[0] == name)
    k_scale = args.pop("k_scale", None)
    with pytest.raises(RuntimeError) as error:
        quill_mla.mha_fwd_kvcache_mla(*args.values(), k_scale=k_scale)
    text = str(error.value).splitlines()[0]
    assert text.startswith(message) and FORMATS_NAMED in text, text


@pytest.mark.parametrize("name", [c[0] for c in CASES if c[2] == REFUSED])
def test_bad_input_is_refused(worker, name) -> None:
    if quill_mla.emulated_ops is None:
        pytest.skip("needs the emulated device")
    problem = worker(name)
    assert problem is None, problem
