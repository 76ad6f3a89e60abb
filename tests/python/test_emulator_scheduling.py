"""The emulated device's scheduling settings: the thread-order seed and the
worker threads, whose default follows the process's CPU affinity, and
results that depend on neither."""

from __future__ import annotations

import os
import re
import subprocess
import sys

import pytest
import torch
from attention_cases import SCALE, make_batch, run_with_schedule

import quill_mla


@pytest.fixture
def emulated(backend):
    if not backend.emulated:
        pytest.skip("settings of the emulated device")
    return backend


def test_settings_round_trip_and_defaults_restore(emulated) -> None:
    quill_mla.emulator.set_scheduling(seed=12345, worker_threads=3)
    assert quill_mla.emulator.scheduling()[:2] == (12345, 3)
    quill_mla.emulator.set_scheduling()
    cpus = len(os.sched_getaffinity(0))
    assert quill_mla.emulator.scheduling() == (0, cpus, cpus)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"seed": -1}, "seed must not be negative"),
        ({"worker_threads": 0}, "worker_threads must be at least 1"),
    ],
)
def test_bad_settings_are_refused(emulated, kwargs, message) -> None:
    with pytest.raises(ValueError, match=message):
        quill_mla.emulator.set_scheduling(**kwargs)


@pytest.mark.parametrize(
    "setting, kwargs, error, message",
    [
        # Values the device cannot hold are refused by name, never wrapped.
        (
            "set_device",
            {"compute_capability": (2**32 + 9, 0)},
            ValueError,
            "compute_capability must be between 0 and 2147483647, got 4294967305",
        ),
        (
            "set_device",
            {"compute_capability": (9, -1)},
            ValueError,
            "compute_capability must be between 0 and 2147483647, got -1",
        ),
        (
            "set_device",
            {"multiprocessor_count": 2**64},
            ValueError,
            "multiprocessor_count must be between 1 and 1024, got 18446744073709551616",
        ),
        ("set_device", {"multiprocessor_count": 1.5}, TypeError, "multiprocessor_count must be an"),
        ("set_scheduling", {"seed": 2**64}, ValueError, "seed must be at most 2**63 - 1"),
        (
            "set_scheduling",
            {"worker_threads": 2**64},
            ValueError,
            "worker_threads must be at most what this machine can hold",
        ),
        (
            "set_scheduling",
            {"worker_threads": 10**6},
            RuntimeError,
            "worker_threads must be between 0 (as many as the process has CPUs) and ",
        ),
    ],
)
def test_settings_out_of_range_are_refused_by_name(emulated, setting, kwargs, error, message):
    before = quill_mla.emulator.device(), quill_mla.emulator.scheduling()
    with pytest.raises(error) as refused:
        getattr(quill_mla.emulator, setting)(**kwargs)
    assert str(refused.value).startswith(message), str(refused.value)
    assert (quill_mla.emulator.device(), quill_mla.emulator.scheduling()) == before


def test_raw_settings_operator_refuses_a_wrapping_capability(emulated) -> None:
    with pytest.raises(RuntimeError, match="compute_capability must be two integers"):
        quill_mla.emulated_ops.emulator_set_device(132, 2**32 + 9, 0)
    assert quill_mla.emulator.device().compute_capability == (9, 0)


def max_worker_threads() -> int:
    """The bound the device reports when asked for more than it can hold."""
    with pytest.raises(RuntimeError) as refused:
        quill_mla.emulator.set_scheduling(worker_threads=10**6)
    match = re.search(r"worker_threads must be between 0 \(.*\) and (\d+)", str(refused.value))
    assert match, str(refused.value)
    return int(match.group(1))


def test_the_most_worker_threads_accepted_run_a_decode_step(emulated) -> None:
    # The bound is at least the CPU count, and that many workers get through
    # a launch whose grid keeps all of them busy.
    most = max_worker_threads()
    assert len(os.sched_getaffinity(0)) <= most <= 1024
    batch = make_batch([3000, 700, 5], heads=64, seed=9)
    first = run_with_schedule(emulated, batch, SCALE, causal=False)
    quill_mla.emulator.set_scheduling(worker_threads=most)
    assert quill_mla.emulator.scheduling().worker_threads == most
    again = run_with_schedule(emulated, batch, SCALE, causal=False)
    assert torch.equal(again.out, first.out) and torch.equal(again.lse, first.lse)


# Runs in a child: the address-space limit would starve the test process.
OUT_OF_MEMORY_CHILD = """
import resource, torch, quill_mla
quill_mla.emulator.set_scheduling(worker_threads=4)  # fresh workers: no stacks yet
seqlens = torch.tensor([100, 2000], dtype=torch.int32)
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (2 << 20), resource.RLIM_INFINITY))
try:
    quill_mla.get_mla_metadata(seqlens, 16, 1)
    print("returned")
except RuntimeError as error:
    print(str(error).splitlines()[0])
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
quill_mla.emulator.reset()
metadata, num_splits = quill_mla.get_mla_metadata(seqlens, 16, 1)
print(num_splits.tolist())
"""


def test_a_worker_out_of_memory_is_a_sticky_launch_error(emulated) -> None:
    # Stacks and shared-memory windows are allocated when a worker runs its
    # first block: the failure ends the launch, not the process.
    done = subprocess.run(
        [sys.executable, "-c", OUT_OF_MEMORY_CHILD], capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr
    first, splits = done.stdout.strip().splitlines()
    assert first == "CUDA error: out of memory", done.stdout
    # After reset() the same process computes the schedule exactly.
    _, num_splits = quill_mla.get_mla_metadata(torch.tensor([100, 2000], dtype=torch.int32), 16, 1)
    assert splits == str(num_splits.tolist())


def test_worker_default_follows_the_affinity_mask(emulated) -> None:
    # A process limited to one or two CPUs (as by taskset) gets that many
    # workers, not one per core of the machine.
    allowed = sorted(os.sched_getaffinity(0))[:2]
    code = (
        f"import os; os.sched_setaffinity(0, {allowed}); import quill_mla; "
        "print(tuple(quill_mla.emulator.scheduling()))"
    )
    printed = subprocess.run(
        [sys.executable, "-c", code], check=True, capture_output=True, text=True
    ).stdout
    assert printed.strip() == str((0, len(allowed), len(allowed)))


def test_results_do_not_depend_on_order_or_workers(emulated) -> None:
    # Blocks are independent and a block's threads share no unordered data:
    # every order and any number of workers give the same bits.
    batch = make_batch([700, 1, 130], heads=64, s_q=2, seed=3)
    first = run_with_schedule(emulated, batch, SCALE, causal=True, sm_count=6)
    for seed, workers in [(7, 1), (0xBEEF, 3), (1, None)]:
        quill_mla.emulator.set_scheduling(seed=seed, worker_threads=workers)
        again = run_with_schedule(emulated, batch, SCALE, causal=True, sm_count=6)
        assert torch.equal(again.out, first.out), (seed, workers)
        assert torch.equal(again.lse, first.lse), (seed, workers)
