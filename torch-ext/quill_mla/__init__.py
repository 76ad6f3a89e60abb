"""Multi-head latent attention (MLA) decode kernels for NVIDIA Hopper.

Two operators, ``torch.ops.quill_mla.get_mla_metadata`` and
``torch.ops.quill_mla.mha_fwd_kvcache_mla`` (also as the functions below),
routed by the device of their tensors: CUDA tensors run the CUDA build on the
GPU; CPU tensors run the same kernels on the emulated Hopper device (see
:mod:`quill_mla.emulator`). Both work under ``torch.compile`` and in CUDA
graphs; both are inference-only. ``torch.ops.quill_mla.write_kv_cache`` (also
:func:`write_kv_cache`) writes new tokens' keys into the paged cache in each of
the formats the attention reads. ``torch.ops.quill_mla.mha_fwd_sparse_kvcache_mla`` (also
:func:`mha_fwd_sparse_kvcache_mla`) attends, per query token, to the cache
tokens an index list selects.
"""

from __future__ import annotations

from quill_mla import _build, _torch_version

_torch_version.require_built_torch()

from quill_mla import emulator  # noqa: E402  (loads the builds)
from quill_mla._api import get_mla_metadata, mha_fwd_kvcache_mla, write_kv_cache  # noqa: E402
from quill_mla._ops import cuda_ops, emulated_ops  # noqa: E402
from quill_mla._sparse import mha_fwd_sparse_kvcache_mla  # noqa: E402

__version__: str = _build.VERSION

__all__ = [
    "__version__",
    "cuda_ops",
    "emulated_ops",
    "emulator",
    "get_mla_metadata",
    "mha_fwd_kvcache_mla",
    "mha_fwd_sparse_kvcache_mla",
    "write_kv_cache",
]
