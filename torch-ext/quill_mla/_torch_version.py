"""Refuses a PyTorch other than the one the compiled modules were built against."""

from __future__ import annotations

import torch

from quill_mla import _build


def _release(version: str) -> str:
    """The release part of a PyTorch version: ``2.14.1`` of ``2.14.1+cu130``."""
    return version.split("+", 1)[0]


def require_built_torch() -> None:
    """Raises ImportError unless the running PyTorch is the release the package
    was built against.

    The modules link against PyTorch's C++ libraries, whose ABI changes between
    releases: loading them into another release fails with an undefined symbol
    at best and misbehaves at worst. The local label (``+cu130``, ``+cpu``) is
    not compared: a build without CUDA still runs the emulated device.
    """
    running = str(torch.__version__)
    if _release(running) != _release(_build.TORCH_VERSION):
        raise ImportError(
            f"quill_mla was built against PyTorch {_build.TORCH_VERSION} but PyTorch "
            f"{running} is installed; install torch=={_release(_build.TORCH_VERSION)} "
            f"or rebuild quill_mla against PyTorch {running}"
        )
