"""Loads the extension modules and routes each call to the build that owns
the tensors' device."""

from __future__ import annotations

import importlib
import warnings

import torch

from quill_mla import _build


def _load(kind: str, module_name: str | None) -> tuple[object | None, str | None]:
    """Imports one extension module (its operators register while it loads).

    Returns its operator namespace, or None and why it is missing. A module
    that fails to load leaves the other build usable: the failure becomes a
    warning, and calls on its device are refused with the reason.
    """
    if module_name is None:
        return None, f"quill_mla was built without its {kind} build"
    try:
        importlib.import_module(f"quill_mla.{module_name}")
    except (ImportError, OSError) as error:
        reason = f"quill_mla's {kind} build failed to load: {error}"
        warnings.warn(reason, RuntimeWarning, stacklevel=3)
        return None, reason
    return getattr(torch.ops, module_name), None


_cuda, _cuda_missing = _load("CUDA", _build.CUDA_MODULE)
_emulated, _emulated_missing = _load("emulated", _build.EMULATED_MODULE)
if _cuda is None and _emulated is None:
    raise ImportError(f"{_cuda_missing}; {_emulated_missing}")

#: Operator namespace of the CUDA build (``torch.ops._quill_mla_<hash>``), or None.
cuda_ops = _cuda
#: Operator namespace of the emulated build (``torch.ops._quill_mla_emu_<hash>``), or None.
emulated_ops = _emulated


def ops_for_device_type(device_type: str) -> object:
    """The raw operator namespace of the build that runs on ``device_type``."""
    if device_type == "cuda":
        if cuda_ops is None:
            raise RuntimeError(_cuda_missing)
        return cuda_ops
    if device_type == "cpu":
        if emulated_ops is None:
            raise RuntimeError(_emulated_missing)
        return emulated_ops
    raise ValueError(
        f"quill_mla runs on CUDA or on the emulated device (CPU tensors), not on {device_type}"
    )


def any_ops() -> object:
    """The raw operator namespace of either build, for the tensor-free
    questions that both builds answer alike."""
    return cuda_ops if cuda_ops is not None else emulated_ops


def ops_for(tensor: torch.Tensor) -> object:
    """The raw operator namespace of the build that runs on ``tensor``'s device."""
    return ops_for_device_type(tensor.device.type)


def check_runs_on(tensor: torch.Tensor) -> None:
    """Refuses a device that no build runs on. The meta device passes: its
    calls are traces, which the fake kernels answer with the results' shapes
    (and which refuse a mix of meta and real tensors)."""
    if tensor.device.type != "meta":
        ops_for(tensor)
