"""One suite for both builds: the `backend` fixture runs a test on the
emulated device always, and on the GPU when there is one."""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass

import pytest
import torch

import quill_mla


@dataclass(frozen=True)
class Backend:
    """Where a test's tensors live and what it may change about the device."""

    name: str
    device: torch.device
    ops: object

    @property
    def emulated(self) -> bool:
        return self.name == "emulated"

    def multiprocessor_count(self) -> int:
        if self.emulated:
            return quill_mla.emulator.device().multiprocessor_count
        return torch.cuda.get_device_properties(self.device).multi_processor_count

    def require_multiprocessors(self, count: int) -> None:
        """Makes the device have `count` multiprocessors, or skips on a real GPU
        that has a different number."""
        if self.emulated:
            quill_mla.emulator.set_device(multiprocessor_count=count)
        elif self.multiprocessor_count() != count:
            pytest.skip(f"needs a device with {count} multiprocessors")


def _backends() -> list[str]:
    names = ["emulated"]
    if quill_mla.cuda_ops is not None and torch.cuda.is_available():
        names.append("cuda")
    return names


@pytest.fixture(params=_backends())
def backend(request: pytest.FixtureRequest) -> Iterator[Backend]:
    if request.param == "emulated":
        yield Backend("emulated", torch.device("cpu"), quill_mla.emulated_ops)
        quill_mla.emulator.set_device()
        # A device fault is sticky: it must fail its own test only.
        quill_mla.emulator.reset()
    else:
        yield Backend("cuda", torch.device("cuda"), quill_mla.cuda_ops)
