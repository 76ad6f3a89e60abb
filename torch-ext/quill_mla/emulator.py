"""Settings of the emulated Hopper device, which runs the kernels on the CPU
for CPU tensors.

A kernel that faults on the emulated device (an illegal or misaligned memory
access, a device-side assertion, a deadlock or another misuse the device
detects) makes the operator raise a ``RuntimeError`` that starts with
``CUDA error:`` and carries the device's report: which block and thread, what
they did and where. As on a GPU the error is sticky: every later call raises
it too, whatever its arguments, until :func:`reset` is called.

The device is one for the whole process, as a GPU context is, and every
operator may be called from any number of threads at once (the launches run
one at a time, each gives the result it gives alone). A fault of one
thread's call is therefore the error of every thread: a call running at that
moment returns its own correct result or raises it, and every later call
raises it. A child made by ``fork`` after the parent launched starts its own
worker threads at its first launch.
"""

from __future__ import annotations

import operator
from typing import NamedTuple

from quill_mla import _ops

# The device keeps its properties in 32 bits and the operators take 64-bit
# integers: a wider value would wrap into another one, or be refused by the
# dispatcher without the setting's name, so it is refused here with it.
_INT32_MAX = 2**31 - 1
_INT64_MAX = 2**63 - 1
_MAX_MULTIPROCESSORS = 1024


def _integer(name: str, value: object) -> int:
    """`value` as an integer, or a TypeError that names the setting."""
    try:
        return operator.index(value)  # type: ignore[call-overload]
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}") from None


def _setting(name: str, value: object, low: int, high: int) -> int:
    """`value` as an integer from `low` to `high`, or an error that names the
    setting."""
    number = _integer(name, value)
    if not low <= number <= high:
        raise ValueError(f"{name} must be between {low} and {high}, got {number}")
    return number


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
    capability 9.0; on any other the launches fail as on such a GPU. A value
    that the device cannot hold (a multiprocessor count outside 1 to 1024, a
    capability number outside 0 to 2**31 - 1) is refused with the setting's
    name, never wrapped into another.
    """
    count = _setting("multiprocessor_count", multiprocessor_count, 1, _MAX_MULTIPROCESSORS)
    major, minor = (_setting("compute_capability", v, 0, _INT32_MAX) for v in compute_capability)
    _ops_or_raise().emulator_set_device(count, major, minor)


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


class Scheduling(NamedTuple):
    """How the emulated device runs a launch."""

    seed: int
    """0: the threads of a block run first in, first out; any other value: a
    pseudo-random order that only this seed and the block's index decide."""
    worker_threads: int
    """OS threads that run the blocks of a grid, one block at a time each."""
    available_cpus: int
    """CPUs this process may run on (its affinity mask)."""


def set_scheduling(seed: int = 0, worker_threads: int | None = None) -> None:
    """Sets the order in which the threads of every block run, and how many
    OS threads run blocks, for later launches.

    A nonzero `seed` shuffles the runnable threads of a block at every switch
    (a barrier, a warp collective, a wait), so that a kernel which leans on
    one order, such as a missing barrier between a writer and a reader, fails
    under some seeds; the same seed replays the same order. 0, the default,
    is the fixed first-in, first-out order.

    `worker_threads` bounds the parallelism across blocks, never the results.
    `None`, the default, uses as many as the CPUs this process may run on
    (its CPU affinity, e.g. under taskset or a container's cpuset), not every
    core of the machine. More than the machine can hold (the stacks of every
    worker's device threads; the bound is at least the CPU count and at most
    1024) is refused, and so is a count the system refuses to start: the
    device then keeps its previous workers.
    """
    seed = _integer("seed", seed)
    if seed < 0:
        raise ValueError(f"seed must not be negative, got {seed}")
    if seed > _INT64_MAX:
        raise ValueError(f"seed must be at most 2**63 - 1, got {seed}")
    if worker_threads is not None:
        # The upper bound is the machine's (the device reports it).
        worker_threads = _integer("worker_threads", worker_threads)
        if worker_threads < 1:
            raise ValueError(f"worker_threads must be at least 1, got {worker_threads}")
        if worker_threads > _INT64_MAX:
            raise ValueError(
                f"worker_threads must be at most what this machine can hold, got {worker_threads}"
            )
    _ops_or_raise().emulator_set_scheduling(seed, 0 if worker_threads is None else worker_threads)


def scheduling() -> Scheduling:
    """The emulated device's current scheduling settings."""
    seed, workers, cpus = _ops_or_raise().emulator_get_scheduling()
    return Scheduling(seed, workers, cpus)
