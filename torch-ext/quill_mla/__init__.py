"""Multi-head latent attention (MLA) decode kernels for NVIDIA Hopper.

Five operators in ``torch.ops.quill_mla`` (each also the function of the same
name below):

- ``get_mla_metadata``: the split-KV schedule of a decode step, computed on
  the device from the key lengths;
- ``mha_fwd_kvcache_mla``: attention of a decode step over the paged cache
  (16-bit and fp8 caches; also over one shard of each sequence, for context
  parallelism);
- ``mha_fwd_sparse_kvcache_mla``: attention of each query token over the
  cache tokens an index list selects;
- ``write_kv_cache``: writes new tokens' keys into the paged cache in each of
  the formats the attention reads;
- ``merge_attention_states``: merges attention results of the same query
  rows over disjoint key sets (the shards of several GPUs, a prefix cache).

:func:`slots_from_positions` turns token positions into the cache slots that
the writer and the sparse attention take (tensor operations, no operator).

Calls are routed by the device of their tensors: CUDA tensors run the CUDA
build on the GPU; CPU tensors run the same kernels on the emulated Hopper
device (see :mod:`quill_mla.emulator`). The operators work under
``torch.compile`` and in CUDA graphs, and are inference-only.
"""

from __future__ import annotations

from quill_mla import _build, _torch_version

_torch_version.require_built_torch()

from quill_mla import emulator  # noqa: E402  (loads the builds)
from quill_mla._api import get_mla_metadata, mha_fwd_kvcache_mla, write_kv_cache  # noqa: E402
from quill_mla._merge import merge_attention_states  # noqa: E402
from quill_mla._ops import cuda_ops, emulated_ops  # noqa: E402
from quill_mla._slots import slots_from_positions  # noqa: E402
from quill_mla._sparse import mha_fwd_sparse_kvcache_mla  # noqa: E402

__version__: str = _build.VERSION

__all__ = [
    "__version__",
    "cuda_ops",
    "emulated_ops",
    "emulator",
    "get_mla_metadata",
    "merge_attention_states",
    "mha_fwd_kvcache_mla",
    "mha_fwd_sparse_kvcache_mla",
    "slots_from_positions",
    "write_kv_cache",
]
