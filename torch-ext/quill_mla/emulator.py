"""Settings of the emulated Hopper device, which runs the kernels on the CPU
for CPU tensors.

A kernel that faults on the emulated device (an illegal or misaligned memory
access, a device-side assertion, a deadlock or another misuse the device
detects) makes the operator raise a ``RuntimeError`` that starts with
``CUDA error:`` and carries the device's report: which block and thread, what
they did and where. As on a GPU the error is sticky: every later call raises
it too, whatever its arguments, until :func:`reset` is called.
"""

from __future__ import annotations

from typing import NamedTuple

from quill_mla import _ops


class Device(NamedTuple):
    """The emulated device's properties."""

    multiprocessor_count: int
    compute_capability: tuple[int, int]


def _ops_or_raise() -> object:
    if _ops.emulated_ops is None:
        raise RuntimeError("quill_mla was built without the emulated device")
    return _ops.emulated_ops


def set_device(
    multiprocessor_count: int = 132, compute_capability: tuple[int, int] = (9, 0)
) -> None:
    """Sets the emulated device's multiprocessor count and compute capability.

    The defaults are those of an H100 SXM5. The kernels are built for compute
    capability 9.0; on any other the launches fail as on such a GPU.
    """
    major, minor = compute_capability
    _ops_or_raise().emulator_set_device(multiprocessor_count, major, minor)


def device() -> Device:
    """The emulated device's current properties."""
    count, major, minor = _ops_or_raise().emulator_get_device()
    return Device(count, (major, minor))


def reset() -> None:
    """Clears the emulated device's sticky error, like ``cudaDeviceReset``.

    Call it after an operator raised a ``CUDA error`` (a device fault) and
    before the next call that should run: until then every call raises the
    same error again. The device's properties and the tensors stay as they
    are; the outputs of the call that faulted are undefined.
    """
    _ops_or_raise().emulator_reset()
