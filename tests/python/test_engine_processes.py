"""Both operators as an engine calls them: from many Python threads at once,
in a child forked after the parent launched, and in a spawned child. On the
emulated device every call gives the single-threaded result bit for bit,
and a fault of one thread's call is the device's sticky error for every
thread, as on a GPU."""

from __future__ import annotations

import math
import multiprocessing
import os
import threading
import time
from dataclasses import dataclass

import pytest
import torch
from attention_cases import DV, PAGE, SCALE, Batch, check, make_batch

import quill_mla

# How long the threads keep calling; each call of these shapes takes a few
# tens of milliseconds, so every thread makes several.
CALLING_SECONDS = 4.0
# A hang shows as a thread or child still running after this.
JOIN_SECONDS = 300.0


@dataclass
class Job:
    """One decode step: a batch and how it is called."""

    batch: Batch
    causal: bool

    def run(self) -> tuple[torch.Tensor, ...]:
        """The schedule and the attention results, as one engine step makes them."""
        b = self.batch
        h_k = b.kcache.shape[2]
        rows = b.q.shape[1] * b.q.shape[2] // h_k
        metadata, num_splits = quill_mla.get_mla_metadata(b.seqlens, rows, h_k)
        out, lse = quill_mla.mha_fwd_kvcache_mla(
            b.q, b.kcache, None, DV, b.seqlens, b.block_table, SCALE, self.causal,
            metadata, num_splits,
        )  # fmt: skip
        return metadata, num_splits, out, lse


def jobs() -> list[Job]:
    """Eight different shapes: lengths, heads, query tokens, causal, element type."""
    specs = [
        ([100, 2000], 16, 1, 1, False, torch.bfloat16),
        ([64], 128, 1, 1, False, torch.float16),
        ([700, 1, 130], 64, 1, 2, True, torch.bfloat16),
        ([0, 300], 16, 2, 1, False, torch.bfloat16),
        ([1500], 32, 1, 3, True, torch.float16),
        ([65, 64, 63, 1000], 16, 1, 1, False, torch.float16),
        ([4000], 16, 1, 1, False, torch.bfloat16),
        ([200, 200], 8, 1, 4, True, torch.bfloat16),
    ]
    return [
        Job(make_batch(lengths, heads=h, heads_k=h_k, s_q=s_q, dtype=dtype, seed=i), causal)
        for i, (lengths, h, h_k, s_q, causal, dtype) in enumerate(specs)
    ]


def same(a: tuple[torch.Tensor, ...], b: tuple[torch.Tensor, ...]) -> bool:
    # Bit for bit, NaN included (the unused schedule columns hold none).
    return all(torch.equal(x, y) for x, y in zip(a, b, strict=True))


def page_outside_the_cache(job: Job) -> Job:
    table = job.batch.block_table.clone()
    table[0, 0] = job.batch.kcache.shape[0] + 1000
    b = job.batch
    return Job(Batch(b.q, b.kcache, table, b.seqlens), job.causal)


@pytest.fixture
def emulated(backend):
    if not backend.emulated:
        pytest.skip("host threads and processes of the emulated device")
    return backend


def run_threads(target, count: int) -> None:
    threads = [threading.Thread(target=target, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_SECONDS)
    assert not any(t.is_alive() for t in threads), "a thread's call did not return"


def test_threads_give_the_single_threaded_results(emulated) -> None:
    work = jobs()
    expected = [job.run() for job in work]
    for job, (_, _, out, lse) in zip(work, expected, strict=True):
        check(job.batch, out, lse, SCALE, causal=job.causal)

    deadline = time.monotonic() + CALLING_SECONDS
    calls = [0] * len(work)
    problems: list[str] = []

    def call_until_deadline(i: int) -> None:
        try:
            while time.monotonic() < deadline:
                if not same(work[i].run(), expected[i]):
                    problems.append(f"job {i}: a result differs from the single-threaded one")
                    return
                calls[i] += 1
        except Exception as error:  # noqa: BLE001 (reported by the test)
            problems.append(f"job {i}: {error}")

    run_threads(call_until_deadline, len(work))
    assert not problems, problems
    assert min(calls) >= 1, calls


def test_a_fault_in_one_thread_is_sticky_for_every_thread(emulated) -> None:
    # What the other threads see: a call either returns its single-threaded
    # result or raises the device's sticky error, which is the faulting
    # call's report; every call that starts after the fault was raised fails
    # with it, until reset().
    work = jobs()[:7]
    expected = [job.run() for job in work]
    bad = page_outside_the_cache(work[0])
    stop = threading.Event()
    fault_raised_at: list[float] = []
    outcomes: list[tuple[float, str]] = []  # (start time, "ok" or the error text)
    problems: list[str] = []

    def call_until_stopped(i: int) -> None:
        if i == len(work):  # the faulting thread
            time.sleep(0.5)
            try:
                bad.run()
                problems.append("the call with a page outside the cache returned")
            except RuntimeError as error:
                fault_raised_at.append(time.monotonic())
                outcomes.append((-math.inf, str(error)))
            time.sleep(1.0)
            stop.set()
            return
        while not stop.is_set():
            started = time.monotonic()
            try:
                result = work[i].run()
            except RuntimeError as error:
                outcomes.append((started, str(error)))
                continue
            if not same(result, expected[i]):
                problems.append(f"job {i}: a result differs from the single-threaded one")
            outcomes.append((started, "ok"))

    run_threads(call_until_stopped, len(work) + 1)
    assert not problems, problems
    (fault,) = [text for start, text in outcomes if start == -math.inf]
    assert fault.startswith("CUDA error: ") and "highest < params.num_blocks" in fault, fault
    assert all(text in ("ok", fault) for _, text in outcomes)
    later = [text for start, text in outcomes if start > fault_raised_at[0]]
    assert later and all(text == fault for text in later)

    quill_mla.emulator.reset()
    for job, result in zip(work, expected, strict=True):
        assert same(job.run(), result)


def fork_child(job: Job, expected: tuple[torch.Tensor, ...]) -> None:
    """In the child: both operators, bit for bit as in the parent."""
    if not same(job.run(), expected):
        os._exit(3)


def run_child(context: str, target, args: tuple) -> int | None:
    child = multiprocessing.get_context(context).Process(target=target, args=args)
    child.start()
    child.join(JOIN_SECONDS)
    if child.is_alive():
        child.kill()
        child.join()
        return None
    return child.exitcode


# Forking a process that has threads is the case under test (Python 3.12
# warns about it).
FORK_WITH_THREADS = pytest.mark.filterwarnings("ignore:.*multi-threaded.*:DeprecationWarning")


@FORK_WITH_THREADS
def test_forked_child_runs_both_operators(emulated) -> None:
    job = jobs()[2]
    expected = job.run()  # the parent has launched: its worker threads exist
    assert run_child("fork", fork_child, (job, expected)) == 0


@FORK_WITH_THREADS
def test_fork_while_another_thread_launches(emulated) -> None:
    # The fork waits for the launch in progress, so the child inherits no
    # lock held by a thread it does not have.
    work = jobs()
    expected = [job.run() for job in work[:2]]
    stop = threading.Event()

    def launch_until_stopped() -> None:
        while not stop.is_set():
            work[0].run()

    launcher = threading.Thread(target=launch_until_stopped, daemon=True)
    launcher.start()
    try:
        for _ in range(3):
            time.sleep(0.2)
            assert run_child("fork", fork_child, (work[1], expected[1])) == 0
    finally:
        stop.set()
        launcher.join(JOIN_SECONDS)
    assert same(work[0].run(), expected[0])


def spawn_child() -> None:
    """In a fresh interpreter: both operators against the float64 reference."""
    batch = make_batch([PAGE + 1, 300], heads=16, seed=5)
    _, _, out, lse = Job(batch, False).run()
    check(batch, out, lse, SCALE, causal=False)


def test_spawned_child_runs_both_operators(emulated) -> None:
    assert run_child("spawn", spawn_child, ()) == 0
