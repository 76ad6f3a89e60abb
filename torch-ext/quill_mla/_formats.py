"""The key-cache formats as the build classifies them (``api/cache_formats.h``).

The fake kernels refuse what the entry points refuse, with the same
messages: they ask the build the entry points' own questions about a cache
(its dtype, the size of its last dimension, the query's dtype and k_scale)
through tensor-free operators, rather than keeping a copy of the table and
its messages here. Both builds answer alike, so either serves.
"""

from __future__ import annotations

import functools
from typing import Any

import torch

from quill_mla import _ops


@functools.cache
def takes_16_bit_operator(
    q_dtype: torch.dtype, kcache_dtype: torch.dtype, row: int, has_k_scale: bool
) -> bool:
    """Whether a dense call takes the 16-bit operator and its checks as they
    are, rather than the fp8 one, which names the served formats in its
    refusals. Asked once per combination: eager calls route by it."""
    ops: Any = _ops.any_ops()
    return bool(ops.takes_16_bit_operator(q_dtype, kcache_dtype, row, has_k_scale))


def check_cache(
    operator: str, q: torch.Tensor, kcache: torch.Tensor, k_scale: torch.Tensor | None = None
) -> None:
    """Refuses the key cache of a call of ``operator``
    (``mha_fwd_kvcache_mla`` or ``mha_fwd_sparse_kvcache_mla``) as its entry
    point does, from the tensors' metadata alone."""
    ops: Any = _ops.any_ops()
    refusal = ops.cache_refusal(
        operator,
        q.dtype,
        kcache.dtype,
        kcache.size(-1) if kcache.dim() >= 1 else 0,
        kcache.device,
        None if k_scale is None else k_scale.dtype,
        0 if k_scale is None else k_scale.numel(),
        None if k_scale is None else k_scale.device,
    )
    torch._check(not refusal, lambda: refusal)
