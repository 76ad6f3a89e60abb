"""The stable operators ``torch.ops.quill_mla.get_mla_metadata`` and
``torch.ops.quill_mla.mha_fwd_kvcache_mla``.

The raw operators of the two builds live in namespaces that change with every
source edit, and their schemas mark inputs as mutated that are only read. The
operators here have a fixed name and a functional schema (no input is written,
the results are fresh tensors returned as a tuple), so that graphs that name
them can be serialised and ``torch.compile`` can trace them. Their CPU and
CUDA kernels call the raw operators of the emulated and the CUDA build; their
fake kernels give the shapes, strides and types of the results without
running anything.

They are defined here, in Python, once for both builds: the fake kernels need
the device of the fake tensors (whose multiprocessor count sizes the
schedule), and either build may be missing. They are written as schema
strings with ``torch.library.Library`` rather than ``torch.library.custom_op``:
the schema is exactly this text (result names, the keyword-only tail), the
device kernels are registered without custom_op's wrapper around every call,
and the autograd kernel is registered directly, since ``register_autograd``
does not take keyword-only tensor arguments. The price is a Python layer per
eager call, which a captured CUDA graph does not pay.

``torch.ops.quill_mla.write_kv_cache``, the cache writer, is defined the same
way; its schema declares the one tensor it writes.
"""

from __future__ import annotations

from typing import Any

import torch

from quill_mla import _formats, _ops, _registration

#: Columns of a schedule row.
METADATA_COLUMNS = 8
#: Query rows of one attention block: the schedule sizes its partitions by them.
_MAX_SM_PARTS = 160  # the largest combine instance's split capacity
_ROWS_PER_BLOCK = 64
# The entry point's bound on num_heads_per_head_k (the 32-bit rounding-up of
# the query-block count overflows beyond it).
_MAX_HEADS_PER_HEAD_K = 2**31 - 1 - 63

# The sizes that callers take from tensor shapes are SymInt: under
# torch.compile with dynamic shapes they stay symbolic, so that one graph
# serves every batch size and query length instead of being specialised to
# the rows of the call it was traced with.
SCHEMAS = {
    "get_mla_metadata": (
        "get_mla_metadata(Tensor seqlens_k, SymInt num_heads_per_head_k, SymInt num_heads_k) -> "
        "(Tensor tile_scheduler_metadata, Tensor num_splits)"
    ),
    # After vcache the arguments are keyword-only: a schema, like a Python
    # signature, gives no default to an argument that required ones follow.
    "mha_fwd_kvcache_mla": (
        "mha_fwd_kvcache_mla(Tensor q, Tensor kcache, Tensor? vcache=None, *, SymInt head_size_v, "
        "Tensor seqlens_k, Tensor block_table, float softmax_scale, bool is_causal=False, "
        "Tensor tile_scheduler_metadata, Tensor num_splits, Tensor? k_scale=None, "
        "Tensor? seqlens_k_global=None, int kv_shard_stride=1, Tensor? kv_shard_offset=None) -> "
        "(Tensor out, Tensor softmax_lse)"
    ),
}

for _schema in SCHEMAS.values():
    _registration.define(_schema)


def multiprocessor_count(device: torch.device) -> int:
    """The multiprocessor count that the schedule of a call on ``device`` uses.

    The entry point reads it from the device that is current at the call (the
    emulated device for CPU tensors), not from the tensor's device; so does
    this.
    """
    if device.type == "cpu":
        count, _, _ = _ops.ops_for_device_type("cpu").emulator_get_device()
        return int(count)
    if device.type == "cuda":
        current = torch.cuda.current_device()
        return torch.cuda.get_device_properties(current).multi_processor_count
    if device.type == "meta":
        # A trace on the meta device: the schedule of the device the graph
        # is meant for, the current GPU where there is one, else the
        # emulated device.
        if _ops.cuda_ops is not None and torch.cuda.is_available():
            return multiprocessor_count(torch.device("cuda"))
        return multiprocessor_count(torch.device("cpu"))
    _ops.ops_for_device_type(device.type)  # raises
    raise AssertionError("unreachable")


# ---- get_mla_metadata ---------------------------------------------------------


def _get_mla_metadata_kernel(
    seqlens_k: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int
) -> tuple[torch.Tensor, torch.Tensor]:
    ops: Any = _ops.ops_for(seqlens_k)
    metadata, num_splits = ops.get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k)
    return metadata, num_splits


def _get_mla_metadata_fake(
    seqlens_k: torch.Tensor,
    num_heads_per_head_k: int | torch.SymInt,
    num_heads_k: int | torch.SymInt,
) -> tuple[torch.Tensor, torch.Tensor]:
    # The entry point's own refusals of these two, which would otherwise divide
    # by zero here. One bound per check: a chained comparison of symbolic sizes
    # would specialise the graph on the first comparison's outcome.
    torch._check(num_heads_k >= 1, lambda: f"num_heads_k must be at least 1, got {num_heads_k}")
    between = (
        f"num_heads_per_head_k must be between 1 and {_MAX_HEADS_PER_HEAD_K}, got "
        f"{num_heads_per_head_k}"
    )
    torch._check(num_heads_per_head_k >= 1, lambda: between)
    torch._check(num_heads_per_head_k <= _MAX_HEADS_PER_HEAD_K, lambda: between)
    query_blocks = (num_heads_per_head_k + _ROWS_PER_BLOCK - 1) // _ROWS_PER_BLOCK
    # Truncating divisions in this order, as the entry point computes it, then
    # at least one partition and no more than a combine instance covers; the
    # symbolic minimum and maximum keep the row count an expression of the
    # sizes rather than a guard on them.
    torch._check_index(
        seqlens_k.dim() >= 1,
        lambda: "seqlens_k must have a batch dimension (batch_size,), got a 0-d tensor",
    )
    num_sm_parts = multiprocessor_count(seqlens_k.device) // num_heads_k // query_blocks
    num_sm_parts = torch.sym_max(1, torch.sym_min(_MAX_SM_PARTS, num_sm_parts))
    batch_size = seqlens_k.size(0)
    return (
        seqlens_k.new_empty((num_sm_parts, METADATA_COLUMNS)),
        seqlens_k.new_empty((batch_size + 1,)),
    )


# ---- mha_fwd_kvcache_mla ------------------------------------------------------


def _mha_fwd_kvcache_mla_kernel(
    q: torch.Tensor,
    kcache: torch.Tensor,
    vcache: torch.Tensor | None = None,
    *,
    head_size_v: int,
    seqlens_k: torch.Tensor,
    block_table: torch.Tensor,
    softmax_scale: float,
    is_causal: bool = False,
    tile_scheduler_metadata: torch.Tensor,
    num_splits: torch.Tensor,
    k_scale: torch.Tensor | None = None,
    seqlens_k_global: torch.Tensor | None = None,
    kv_shard_stride: int = 1,
    kv_shard_offset: torch.Tensor | None = None,
) -> tuple[torch.Tensor, torch.Tensor]:
    if vcache is None:
        # The values are the first head_size_v channels of every key row.
        vcache = kcache[..., :head_size_v]
    ops: Any = _ops.ops_for(q)
    # The raw schema marks q as written, but the entry point only replaces its
    # own handle by the folded view; the caller's tensor is untouched.
    args = (
        q,
        kcache,
        vcache,
        head_size_v,
        seqlens_k,
        block_table,
        softmax_scale,
        is_causal,
        tile_scheduler_metadata,
        num_splits,
    )
    # A call over one shard of each sequence (context parallelism) takes the
    # sharded operator, whatever the cache.
    if seqlens_k_global is not None or kv_shard_stride != 1 or kv_shard_offset is not None:
        out, softmax_lse = ops.mha_fwd_kvcache_mla_sharded(
            *args, k_scale, seqlens_k_global, kv_shard_stride, kv_shard_offset
        )
    # A 16-bit cache without a scale takes the 16-bit operator and its checks
    # as they are; every other cache (the fp8 layouts, and what is refused
    # with the list of supported formats) the fp8 one.
    elif _formats.takes_16_bit_operator(
        q.dtype, kcache.dtype, kcache.size(-1), k_scale is not None
    ):
        out, softmax_lse = ops.mha_fwd_kvcache_mla(*args)
    else:
        out, softmax_lse = ops.mha_fwd_kvcache_mla_fp8(*args, k_scale)
    return out, softmax_lse


#: How the entry points of each build name the device they run on.
DEVICE_NAMES = {"cuda": "CUDA", "cpu": "the emulated device (a CPU tensor)"}


def device_name(device_type: str) -> str:
    """The name of the device that a call with tensors on ``device_type``
    runs on, as the entry points' messages give it."""
    return DEVICE_NAMES.get(device_type, device_type)


def _call_device_type(named: list[tuple[str, torch.Tensor]]) -> str:
    """The device type a call runs on: that of its first tensor not on
    ``meta`` (the build its kernel routes to), ``meta`` for an all-meta call."""
    return next((t.device.type for _, t in named if t.device.type != "meta"), "meta")


def check_devices(q: torch.Tensor, tensors: dict[str, torch.Tensor | None]) -> None:
    """Refuses mixed devices as the entry point does.

    A fake kernel also runs for a call that mixes ``meta`` tensors with real
    ones (the meta dispatch key outranks CPU and CUDA), where it would return
    uninitialised results: it refuses them with the entry point's messages,
    in the entry point's order, naming the device the call runs on. A call
    whose tensors are all on one device (all ``meta`` for tracing, or the
    fake tensors of ``torch.compile``, which keep their device) passes.
    """
    named = [("q", q), *((name, t) for name, t in tensors.items() if t is not None)]
    device_type = _call_device_type(named)
    for name, t in named:
        torch._check(
            t.device.type == device_type,
            lambda name=name: f"{name} must be on {device_name(device_type)}",
        )
    for _, t in named:
        torch._check(
            t.device == q.device,
            lambda t=t: (
                f"all tensors must be on the query's device {q.device}, got one on {t.device}"
            ),
        )


def _mha_fwd_kvcache_mla_fake(
    q: torch.Tensor,
    kcache: torch.Tensor,
    vcache: torch.Tensor | None = None,
    *,
    head_size_v: int | torch.SymInt,
    seqlens_k: torch.Tensor,
    block_table: torch.Tensor,
    softmax_scale: float,
    is_causal: bool = False,
    tile_scheduler_metadata: torch.Tensor,
    num_splits: torch.Tensor,
    k_scale: torch.Tensor | None = None,
    seqlens_k_global: torch.Tensor | None = None,
    kv_shard_stride: int = 1,
    kv_shard_offset: torch.Tensor | None = None,
) -> tuple[torch.Tensor, torch.Tensor]:
    # The entry point's order: the cache format (with k_scale and its
    # device), then the devices of the other tensors.
    _formats.check_cache("mha_fwd_kvcache_mla", q, kcache, k_scale)
    check_devices(
        q,
        {
            "kcache": kcache,
            "vcache": vcache,
            "block_table": block_table,
            "seqlens_k": seqlens_k,
            "tile_scheduler_metadata": tile_scheduler_metadata,
            "num_splits": num_splits,
            "seqlens_k_global": seqlens_k_global,
            "kv_shard_offset": kv_shard_offset,
        },
    )
    torch._check(q.dim() == 4, lambda: f"q must be 4-dimensional, got {q.dim()} dimensions")
    batch_size, seqlen_q, num_heads, _ = q.shape
    # A 3-dimensional cache [num_blocks, page_block_size, head_size] is one key head.
    num_heads_k = 1 if kcache.dim() == 3 else kcache.size(2)
    divides = "Number of heads in key/value must divide number of heads in query"
    torch._check(num_heads_k >= 1, lambda: divides)
    torch._check(num_heads % num_heads_k == 0, lambda: divides)
    # The entry point allocates in the folded layout [.., key head, folded
    # row] and unfolds with a view, transpose and reshape. The output's
    # reshape is a view only where the result is contiguous anyway (one key
    # head, or one query head per key head) and a contiguous copy elsewhere.
    # The lse's is a view with one key head: [batch, heads, s_q] over rows
    # that run s_q-major, not contiguous for s_q > 1; with several key heads
    # it is contiguous (a view for one query head per key head or s_q 1, a
    # copy otherwise). Written as the strides themselves: the reshape would
    # ask which sizes are 1, and a symbolic size would be specialised on it.
    out = q.new_empty((batch_size, seqlen_q, num_heads, head_size_v))
    if num_heads_k == 1:
        softmax_lse = q.new_empty((batch_size, seqlen_q, num_heads), dtype=torch.float32)
        softmax_lse = softmax_lse.transpose(1, 2)
    else:
        softmax_lse = q.new_empty((batch_size, num_heads, seqlen_q), dtype=torch.float32)
    return out, softmax_lse


def _mha_fwd_kvcache_mla_autograd(
    q: torch.Tensor, kcache: torch.Tensor, vcache: torch.Tensor | None = None, **kwargs: Any
) -> tuple[torch.Tensor, torch.Tensor]:
    # Written out rather than through torch.library.register_autograd, which
    # does not take keyword-only tensor arguments.
    def run() -> tuple[torch.Tensor, torch.Tensor]:
        with torch._C._AutoDispatchBelowAutograd():
            return torch.ops.quill_mla.mha_fwd_kvcache_mla.default(q, kcache, vcache, **kwargs)

    differentiable = (q, kcache, vcache)
    if torch.is_grad_enabled() and any(t is not None and t.requires_grad for t in differentiable):
        return _registration.InferenceOnly.apply("mha_fwd_kvcache_mla", run, q, kcache, vcache)
    return run()


_registration.register("get_mla_metadata", _get_mla_metadata_kernel, _get_mla_metadata_fake)
_registration.register(
    "mha_fwd_kvcache_mla",
    _mha_fwd_kvcache_mla_kernel,
    _mha_fwd_kvcache_mla_fake,
    _mha_fwd_kvcache_mla_autograd,
)


# ---- write_kv_cache -----------------------------------------------------------

# The one written argument is declared (kcache, in place; nothing is
# returned), so that functionalisation under torch.compile orders the write
# before the attention calls that read the cache.
WRITE_KV_CACHE_SCHEMA = (
    "write_kv_cache(Tensor kv_latent, Tensor k_rope, Tensor(a!) kcache, Tensor slot_mapping, "
    "Tensor? k_scale=None) -> ()"
)
_registration.define(WRITE_KV_CACHE_SCHEMA)


def _write_kv_cache_kernel(
    kv_latent: torch.Tensor,
    k_rope: torch.Tensor,
    kcache: torch.Tensor,
    slot_mapping: torch.Tensor,
    k_scale: torch.Tensor | None = None,
) -> None:
    ops: Any = _ops.ops_for(kcache)
    ops.write_kv_cache(kv_latent, k_rope, kcache, slot_mapping, k_scale)


def _write_kv_cache_fake(
    kv_latent: torch.Tensor,
    k_rope: torch.Tensor,
    kcache: torch.Tensor,
    slot_mapping: torch.Tensor,
    k_scale: torch.Tensor | None = None,
) -> None:
    # Nothing to allocate: the only effect is on kcache's contents. A call
    # that mixes meta tensors with real ones comes here too (the meta key
    # outranks CPU and CUDA), where it would write nothing: refused with the
    # entry point's messages, which name the device the call runs on.
    named = [("kcache", kcache), ("kv_latent", kv_latent), ("k_rope", k_rope)]
    named += [("slot_mapping", slot_mapping)]
    if k_scale is not None:
        named.append(("k_scale", k_scale))
    device_type = _call_device_type(named)
    torch._check(
        kcache.device.type == device_type,
        lambda: f"kcache must be on {device_name(device_type)}, got {kcache.device}",
    )
    for name, t in named[1:]:
        torch._check(
            t.device == kcache.device,
            lambda name=name, t=t: (
                f"{name} must be on kcache's device {kcache.device}, got {t.device}"
            ),
        )
    return None


def _write_kv_cache_autograd(
    kv_latent: torch.Tensor,
    k_rope: torch.Tensor,
    kcache: torch.Tensor,
    slot_mapping: torch.Tensor,
    k_scale: torch.Tensor | None = None,
) -> None:
    # No result could carry a refusing backward, as the attention's do: the
    # values leave the graph through the cache, so the call itself refuses.
    if torch.is_grad_enabled() and (kv_latent.requires_grad or k_rope.requires_grad):
        raise RuntimeError(
            "quill_mla.write_kv_cache is inference-only: no gradient flows from the cache back "
            "to kv_latent and k_rope. Run it under torch.inference_mode() or torch.no_grad(), "
            "or detach them."
        )
    with torch._C._AutoDispatchBelowAutograd():
        torch.ops.quill_mla.write_kv_cache.default(kv_latent, k_rope, kcache, slot_mapping, k_scale)


_registration.register(
    "write_kv_cache", _write_kv_cache_kernel, _write_kv_cache_fake, _write_kv_cache_autograd
)
