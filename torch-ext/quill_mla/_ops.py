"""Loads the extension modules and routes each call to the build that owns
the tensors' device."""

from __future__ import annotations

import importlib

import torch

from quill_mla import _build


def _load(module_name: str | None) -> object | None:
    """Imports one extension module; its operators register while it loads."""
    if module_name is None:
        return None
    importlib.import_module(f"quill_mla.{module_name}")
    return getattr(torch.ops, module_name)


#: Operator namespace of the CUDA build (``torch.ops._quill_mla_<hash>``).
cuda_ops = _load(_build.CUDA_MODULE)
#: Operator namespace of the emulated build (``torch.ops._quill_mla_emu_<hash>``).
emulated_ops = _load(_build.EMULATED_MODULE)


def ops_for(tensor: torch.Tensor) -> object:
    """The operator namespace of the build that runs on ``tensor``'s device."""
    if tensor.device.type == "cuda":
        if cuda_ops is None:
            raise RuntimeError("quill_mla was built without its CUDA build")
        return cuda_ops
    if tensor.device.type == "cpu":
        if emulated_ops is None:
            raise RuntimeError("quill_mla was built without the emulated device")
        return emulated_ops
    raise ValueError(
        f"quill_mla runs on CUDA or on the emulated device (CPU tensors), not on "
        f"{tensor.device.type}"
    )


def get_mla_metadata(
    seqlens_k: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int
) -> list[torch.Tensor]:
    """Computes the split-KV schedule of a batch on the device.

    Args:
        seqlens_k: int32 [batch_size] key lengths (tokens in the cache) per sequence.
        num_heads_per_head_k: query rows per key head of the attention calls
            (query heads per key head times query tokens).
        num_heads_k: key/value heads.

    Returns:
        ``[tile_scheduler_metadata, num_splits]``: the int32 schedule rows
        [num_sm_parts, 8] and the split offsets [batch_size + 1], on the device of
        ``seqlens_k``. Pass both unchanged to every attention call of the batch.
    """
    return ops_for(seqlens_k).get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k)


def mha_fwd_kvcache_mla(
    q: torch.Tensor,
    kcache: torch.Tensor,
    vcache: torch.Tensor | None,
    head_size_v: int,
    seqlens_k: torch.Tensor,
    block_table: torch.Tensor,
    softmax_scale: float,
    is_causal: bool,
    tile_scheduler_metadata: torch.Tensor,
    num_splits: torch.Tensor,
) -> list[torch.Tensor]:
    """One decode step of MLA attention over the paged cache.

    Args:
        q: [batch_size, seqlen_q, num_heads, 576] queries, bf16 or fp16.
        kcache: [num_blocks, 64, num_heads_k, 576] paged key cache.
        vcache: the value cache: the first ``head_size_v`` channels of ``kcache``
            (``kcache[..., :512]``), or None.
        head_size_v: 512.
        seqlens_k: int32 [batch_size] key lengths.
        block_table: int32 [batch_size, max_num_blocks_per_seq] page of each key block.
        softmax_scale: factor applied to each query-key product.
        is_causal: mask key tokens past each query position (at most 65 query tokens).
        tile_scheduler_metadata, num_splits: the results of :func:`get_mla_metadata`
            for this batch.

    Returns:
        ``[out, softmax_lse]``: [batch_size, seqlen_q, num_heads, 512] in the query's type,
        and the float32 natural-log log-sum-exp [batch_size, num_heads, seqlen_q].
    """
    return ops_for(q).mha_fwd_kvcache_mla(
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
