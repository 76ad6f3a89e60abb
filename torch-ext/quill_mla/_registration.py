"""What every stable operator's definition shares: the ``torch.ops.quill_mla``
library, the registration of an operator's kernels, and the backward that
refuses.

Each operator is registered the same way: its schema, one kernel for CPU and
CUDA (the kernel routes to the build that owns the tensors), a fake kernel for
tracing, and an autograd kernel. The modules that define the operators
(``_library``, ``_merge``, ``_sparse``) write only those parts.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import torch

NAMESPACE = "quill_mla"

#: The library that holds every stable operator's schema and kernels.
LIBRARY = torch.library.Library(NAMESPACE, "DEF")

# The device types whose kernels the stable operators route to a build.
_DEVICE_TYPES = ("cpu", "cuda")


def define(schema: str) -> None:
    """Defines the operator of ``schema`` in ``torch.ops.quill_mla``."""
    LIBRARY.define(schema)


def register(
    name: str,
    kernel: Callable[..., Any],
    fake: Callable[..., Any],
    autograd: Callable[..., Any] | None = None,
) -> None:
    """Registers the kernels of the defined operator ``name``: ``kernel`` for
    CPU and CUDA tensors, ``fake`` for traces, and ``autograd`` above both
    where inputs can need gradients (none for an operator of integer inputs,
    such as the schedule)."""
    qualified = f"{NAMESPACE}::{name}"
    for device_type in _DEVICE_TYPES:
        torch.library.impl(qualified, device_type, kernel, lib=LIBRARY)
    torch.library.register_fake(qualified, fake, lib=LIBRARY)
    if autograd is not None:
        LIBRARY.impl(name, autograd, "Autograd")


class InferenceOnly(torch.autograd.Function):
    """Gives the results a backward that refuses, when an input needs a gradient.

    Without it the results would carry no gradient at all, and a backward
    through a model that uses them would silently miss their part. ``name`` is
    the operator's, for the message; ``inputs`` are the tensors (or None)
    whose gradients would be asked for.
    """

    @staticmethod
    def forward(ctx: Any, name: str, run: Any, *inputs: torch.Tensor | None) -> Any:
        ctx.name = name
        return run()

    @staticmethod
    def backward(ctx: Any, *grads: torch.Tensor) -> None:
        raise RuntimeError(
            f"quill_mla.{ctx.name} is inference-only: it has no backward. Run it "
            "under torch.inference_mode() or torch.no_grad(), or detach its inputs."
        )
