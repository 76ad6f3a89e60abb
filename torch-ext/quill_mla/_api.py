"""The two operators as Python functions, over ``torch.ops.quill_mla``."""

from __future__ import annotations

import inspect
from typing import Any

import torch

from quill_mla import _library, _ops  # noqa: F401  (_library defines torch.ops.quill_mla)

# Stands for an argument that was not passed: a Python signature cannot give
# vcache and is_causal defaults while the required arguments after them stay
# positional, as existing callers pass them. The function's __signature__
# (below) shows those arguments without it.
_REQUIRED: Any = object()


def get_mla_metadata(
    seqlens_k: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int
) -> tuple[torch.Tensor, torch.Tensor]:
    """Computes the split-KV schedule of a batch on the device.

    Args:
        seqlens_k: int32 [batch_size] key lengths (tokens in the cache) per sequence.
        num_heads_per_head_k: query rows per key head of the attention calls
            (query heads per key head times query tokens).
        num_heads_k: key/value heads (1 for a 3-dimensional cache).

    Returns:
        ``(tile_scheduler_metadata, num_splits)``: the int32 schedule rows
        [num_sm_parts, 8] and the split offsets [batch_size + 1], on the device of
        ``seqlens_k``. Pass both unchanged to every attention call with these key
        lengths.
    """
    _ops.ops_for(seqlens_k)  # refuses devices that no build runs on
    return torch.ops.quill_mla.get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k)


def mha_fwd_kvcache_mla(
    q: torch.Tensor,
    kcache: torch.Tensor,
    vcache: torch.Tensor | None = None,
    head_size_v: int = _REQUIRED,
    seqlens_k: torch.Tensor = _REQUIRED,
    block_table: torch.Tensor = _REQUIRED,
    softmax_scale: float = _REQUIRED,
    is_causal: bool = False,
    tile_scheduler_metadata: torch.Tensor = _REQUIRED,
    num_splits: torch.Tensor = _REQUIRED,
) -> tuple[torch.Tensor, torch.Tensor]:
    """One decode step of MLA attention over the paged cache.

    Every argument but ``vcache`` and ``is_causal`` is required; pass them in this
    order or by name.

    Args:
        q: [batch_size, seqlen_q, num_heads, 576] queries, bf16 or fp16.
        kcache: [num_blocks, 64, num_heads_k, 576] paged key cache, or
            [num_blocks, 64, 576] for one key head (read in place, never copied).
        vcache: the value cache, which is the first ``head_size_v`` channels of
            ``kcache`` (``kcache[..., :512]``); None (the default) stands for that.
        head_size_v: 512.
        seqlens_k: int32 [batch_size] key lengths, this step's new tokens
            included: their cache rows must be written before the call.
        block_table: int32 [batch_size, max_num_blocks_per_seq] page of each key block.
        softmax_scale: factor applied to each query-key product; for DeepSeek
            models ``(qk_nope_head_dim + qk_rope_head_dim) ** -0.5`` (192 ** -0.5),
            times the YaRN mscale squared where the model uses it, not 576 ** -0.5.
        is_causal: mask key tokens past each query position, aligned to the
            end of the sequence (query token i of s_q sees keys up to
            seqlen_k - s_q + i); at most 65 query tokens; default False.
        tile_scheduler_metadata, num_splits: the results of :func:`get_mla_metadata`
            for these key lengths.

    Returns:
        ``(out, softmax_lse)``: [batch_size, seqlen_q, num_heads, 512] in the query's
        type, and the float32 natural-log log-sum-exp [batch_size, num_heads, seqlen_q]
        (not contiguous when seqlen_q > 1). A row with no key (seqlen_k 0, or
        every key masked) gets output 0 and lse +inf.

    Raises:
        RuntimeError: on backward through the results: the operator is inference-only.
    """
    named = {
        "head_size_v": head_size_v,
        "seqlens_k": seqlens_k,
        "block_table": block_table,
        "softmax_scale": softmax_scale,
        "tile_scheduler_metadata": tile_scheduler_metadata,
        "num_splits": num_splits,
    }
    missing = [name for name, value in named.items() if value is _REQUIRED]
    if missing:
        raise TypeError(f"mha_fwd_kvcache_mla() missing required arguments: {', '.join(missing)}")
    _ops.ops_for(q)
    return torch.ops.quill_mla.mha_fwd_kvcache_mla(q, kcache, vcache, is_causal=is_causal, **named)


def _documented_signature() -> inspect.Signature:
    """The calling convention of :func:`mha_fwd_kvcache_mla`: every argument but
    ``vcache`` and ``is_causal`` is required, by position or by name.

    Python cannot declare required parameters after defaulted ones, so this
    signature is not validated; it is what ``help()`` and ``inspect`` show
    instead of the internal default of the required arguments.
    """
    declared = inspect.signature(mha_fwd_kvcache_mla, eval_str=True)
    parameters = [
        p.replace(default=inspect.Parameter.empty) if p.default is _REQUIRED else p
        for p in declared.parameters.values()
    ]
    return inspect.Signature(
        parameters,
        return_annotation=declared.return_annotation,
        __validate_parameters__=False,
    )


mha_fwd_kvcache_mla.__signature__ = _documented_signature()  # type: ignore[attr-defined]
