"""The emulated device's scheduling settings: the thread-order seed and the
worker threads, whose default follows the process's CPU affinity, and
results that depend on neither."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest
import torch
from test_attention import SCALE, make_batch, run_with_schedule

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
