"""Multi-head latent attention (MLA) decode kernels for NVIDIA Hopper.

Two operators, routed by the device of their tensors: CUDA tensors run the
CUDA build on the GPU; CPU tensors run the same kernels on the emulated
Hopper device (see :mod:`quill_mla.emulator`).
"""

from __future__ import annotations

from quill_mla import emulator
from quill_mla._ops import cuda_ops, emulated_ops, get_mla_metadata, mha_fwd_kvcache_mla

__all__ = ["cuda_ops", "emulated_ops", "emulator", "get_mla_metadata", "mha_fwd_kvcache_mla"]
