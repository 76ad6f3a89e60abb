"""``torch.ops.quill_mla.mha_fwd_sparse_kvcache_mla``: sparse decode attention.

Defined like the dense operator (``_registration``): a functional schema, a kernel
per device type that calls the raw operator of the build owning the
tensors, a fake kernel that gives the results' shapes and strides without
reading any value, and an autograd kernel that refuses a backward.
"""

from typing import Any

import torch

from quill_mla import _formats, _library, _ops, _registration

SCHEMA = (
    "mha_fwd_sparse_kvcache_mla(Tensor q, Tensor kcache, Tensor indices, *, float softmax_scale, "
    "Tensor? topk_length=None) -> (Tensor out, Tensor softmax_lse)"
)
_HEAD_SIZE_V = 512

_registration.define(SCHEMA)


def _kernel(
    q: torch.Tensor,
    kcache: torch.Tensor,
    indices: torch.Tensor,
    *,
    softmax_scale: float,
    topk_length: torch.Tensor | None = None,
) -> tuple[torch.Tensor, torch.Tensor]:
    ops: Any = _ops.ops_for(q)
    out, softmax_lse = ops.mha_fwd_sparse_kvcache_mla(
        q, kcache, indices, topk_length, softmax_scale
    )
    return out, softmax_lse


def _fake(
    q: torch.Tensor,
    kcache: torch.Tensor,
    indices: torch.Tensor,
    *,
    softmax_scale: float,
    topk_length: torch.Tensor | None = None,
) -> tuple[torch.Tensor, torch.Tensor]:
    _library.check_devices(q, {"kcache": kcache, "indices": indices, "topk_length": topk_length})
    torch._check(q.dim() == 4, lambda: f"q must be 4-dimensional, got {q.dim()} dimensions")
    batch_size, seqlen_q, num_heads, _ = q.shape
    # The entry point's refusals of the query's dtype and of the cache.
    _formats.check_cache("mha_fwd_sparse_kvcache_mla", q, kcache)
    torch._check(
        indices.dim() == 3,
        lambda: f"indices must have shape (batch_size, seqlen_q, topk), got {indices.dim()} dims",
    )
    # The entry point's lse is a transposed view of [batch, s_q, heads].
    out = q.new_empty((batch_size, seqlen_q, num_heads, _HEAD_SIZE_V))
    softmax_lse = q.new_empty((batch_size, seqlen_q, num_heads), dtype=torch.float32)
    return out, softmax_lse.transpose(1, 2)


def _autograd(
    q: torch.Tensor, kcache: torch.Tensor, indices: torch.Tensor, **kwargs: Any
) -> tuple[torch.Tensor, torch.Tensor]:
    def run() -> tuple[torch.Tensor, torch.Tensor]:
        with torch._C._AutoDispatchBelowAutograd():
            return torch.ops.quill_mla.mha_fwd_sparse_kvcache_mla.default(
                q, kcache, indices, **kwargs
            )

    if torch.is_grad_enabled() and (q.requires_grad or kcache.requires_grad):
        return _registration.InferenceOnly.apply("mha_fwd_sparse_kvcache_mla", run, q, kcache)
    return run()


_registration.register("mha_fwd_sparse_kvcache_mla", _kernel, _fake, _autograd)


def mha_fwd_sparse_kvcache_mla(
    q: torch.Tensor,
    kcache: torch.Tensor,
    indices: torch.Tensor,
    softmax_scale: float,
    *,
    topk_length: torch.Tensor | None = None,
) -> tuple[torch.Tensor, torch.Tensor]:
    """One decode step of sparse MLA attention: each query token attends to
    the cache tokens its row of ``indices`` names.

    Args:
        q: [batch_size, seqlen_q, num_heads, 576] bf16 queries.
        kcache: the paged cache, [num_blocks, page_block_size, 576] bf16 or
            [num_blocks, page_block_size, 656] grouped fp8 (uint8 or
            float8_e4m3fn), or with a key-head dimension before the last; the
            values are the first 512 channels of each key.
        indices: int32 [batch_size, seqlen_q, topk], contiguous rows: cache
            slots ``page * page_block_size + offset``, in any order, repeats
            allowed (a repeated key counts as often as it appears), -1 for
            no token. An entry below -1 or at ``num_blocks * page_block_size``
            or beyond stops the kernel with a device check.
        softmax_scale: multiplies every query-key product (see
            :func:`mha_fwd_kvcache_mla`).
        topk_length: optional int32 [batch_size, seqlen_q]: only the first
            ``topk_length`` entries of each row are read (0 to topk).

    Returns:
        ``(out, softmax_lse)``: bf16 [batch_size, seqlen_q, num_heads, 512] and
        the float32 natural-log lse [batch_size, num_heads, seqlen_q] (a
        transposed view). A query token with no valid entry gets output 0 and
        lse +inf.

    The schedule is computed on the device by the call from the valid-entry
    counts, so a captured CUDA graph replays correctly when the indices change.
    """
    _ops.check_runs_on(q)
    return torch.ops.quill_mla.mha_fwd_sparse_kvcache_mla(
        q, kcache, indices, softmax_scale=softmax_scale, topk_length=topk_length
    )
