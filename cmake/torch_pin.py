"""Wheel metadata: the package requires exactly the PyTorch it is built against.

The compiled modules link against one PyTorch release's C++ libraries, whose
ABI changes between releases, so the wheel's dependency is pinned to the
release found in the build environment (build without isolation, so that it
is the PyTorch the package will run with).
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any


def dynamic_metadata(
    field: str, settings: Mapping[str, Any], project: Mapping[str, Any]
) -> list[str]:
    """``dependencies``: ``torch==<release>`` of the importable PyTorch."""
    if field != "dependencies":
        raise ValueError(f"torch_pin provides dependencies only, not {field}")
    try:
        import torch
    except ImportError as error:
        raise RuntimeError(
            "quill-mla builds against the installed PyTorch: install torch first and "
            "build with --no-build-isolation"
        ) from error
    # The local label (+cu130, +cpu) names the PyTorch build, not its release.
    release = torch.__version__.split("+", 1)[0]
    return [f"torch=={release}"]
