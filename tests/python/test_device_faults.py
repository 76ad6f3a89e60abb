"""Device faults on the emulated device: the operator raises the CUDA error
with the device's report, the error stays until `quill_mla.emulator.reset()`,
and the interpreter goes on."""

from __future__ import annotations

import pytest
import torch
from attention_cases import PAGE, SCALE, Batch, check, make_batch, run

import quill_mla


@pytest.fixture
def emulated(backend):
    if not backend.emulated:
        pytest.skip("device faults are raised as errors on the emulated device only")
    yield backend
    quill_mla.emulator.reset()


def with_table(batch: Batch, table: torch.Tensor) -> Batch:
    return Batch(batch.q, batch.kcache, table, batch.seqlens)


def page_outside_the_cache(batch: Batch) -> Batch:
    table = batch.block_table.clone()
    table[0, 0] = batch.kcache.shape[0] + 1000
    return with_table(batch, table)


def test_fault_is_raised_sticky_and_cleared_by_reset(emulated) -> None:
    batch = make_batch([100, 70], heads=16, seed=3)
    with pytest.raises(RuntimeError, match=r"^CUDA error: ") as fault:
        run(emulated, page_outside_the_cache(batch), SCALE, causal=False)
    assert "block (" in str(fault.value)
    assert "quill_mla.emulator.reset()" in str(fault.value)

    # Sticky: a valid call fails with the same report, for either operator.
    with pytest.raises(RuntimeError) as again:
        run(emulated, batch, SCALE, causal=False)
    assert str(again.value) == str(fault.value)
    with pytest.raises(RuntimeError, match=r"^CUDA error: "):
        quill_mla.get_mla_metadata(batch.seqlens, 16, 1)

    quill_mla.emulator.reset()
    out, lse, _ = run(emulated, batch, SCALE, causal=False)
    check(batch, out, lse, SCALE, causal=False)


def test_key_length_beyond_the_block_table(emulated) -> None:
    # The last sequence claims a block more than its table row holds, so the
    # kernel's table lookup runs past the end of block_table. The table is a
    # view of a wider allocation whose next entry is a page far outside the
    # cache, so whichever access is checked first faults, never a lucky one.
    batch = make_batch([100, 130], heads=16, seed=4)
    rows, width = batch.block_table.shape
    wider = torch.full((rows, width + 1), 1 << 20, dtype=torch.int32)
    wider[:, :width] = batch.block_table
    seqlens = torch.tensor([100, width * PAGE + 10], dtype=torch.int32)
    bad = Batch(batch.q, batch.kcache, wider[:, :width], seqlens)
    with pytest.raises(RuntimeError, match=r"^CUDA error: ") as fault:
        run(emulated, bad, SCALE, causal=False)
    assert "block (" in str(fault.value)


def negative_key_length(device: torch.device) -> None:
    batch = make_batch([100, 70], heads=16, seed=5)
    seqlens = batch.seqlens.to(device)
    metadata, num_splits = quill_mla.get_mla_metadata(seqlens, 16, 1)
    kcache = batch.kcache.to(device)
    quill_mla.mha_fwd_kvcache_mla(
        batch.q.to(device),
        kcache,
        None,
        512,
        torch.tensor([100, -5], dtype=torch.int32, device=device),
        batch.block_table.to(device),
        SCALE,
        False,
        metadata,
        num_splits,
    )


def page_outside(device: torch.device) -> None:
    batch = make_batch([100, 70], heads=16, seed=3)
    table = batch.block_table.clone()
    table[0, 0] = 5000
    run_on(device, with_table(batch, table))


def run_on(device: torch.device, batch: Batch) -> None:
    seqlens = batch.seqlens.to(device)
    metadata, num_splits = quill_mla.get_mla_metadata(seqlens, 16, 1)
    quill_mla.mha_fwd_kvcache_mla(
        batch.q.to(device),
        batch.kcache.to(device),
        None,
        512,
        seqlens,
        batch.block_table.to(device),
        SCALE,
        False,
        metadata,
        num_splits,
    )


def slot_outside(device: torch.device) -> None:
    kcache = torch.zeros(4, 16, 576, dtype=torch.bfloat16, device=device)
    slots = torch.tensor([3, 999, 5], dtype=torch.int64, device=device)
    latent = torch.zeros(3, 512, dtype=torch.bfloat16, device=device)
    rope = torch.zeros(3, 64, dtype=torch.bfloat16, device=device)
    quill_mla.write_kv_cache(latent, rope, kcache, slots)


def sparse_index_outside(device: torch.device) -> None:
    kcache = torch.zeros(4, 16, 576, dtype=torch.bfloat16, device=device)
    q = torch.zeros(2, 1, 16, 576, dtype=torch.bfloat16, device=device)
    indices = torch.tensor([[[0, 1, -1]], [[2, -7, 3]]], dtype=torch.int32, device=device)
    quill_mla.mha_fwd_sparse_kvcache_mla(q, kcache, indices, SCALE)


def schedule_of_negative_length(device: torch.device) -> None:
    quill_mla.get_mla_metadata(torch.tensor([10, 20, -3], dtype=torch.int32, device=device), 16, 1)


@pytest.mark.parametrize(
    "fault, report",
    [
        (negative_key_length, ("schedule/schedule_row.h", "sequence 1 has seqlen_k = -5")),
        (page_outside, ("schedule/schedule_row.h", "key block 0 has page = 5000")),
        (slot_outside, ("writer/kv_cache_write.cu", "token 1 has slot = 999")),
        (sparse_index_outside, ("sparse_indices/sparse_indices.cu", "row 1 has slot = -7")),
        (schedule_of_negative_length, ("schedule/metadata.cu", "sequence 2 has seqlen_k = -3")),
    ],
    ids=["key-length", "page", "writer-slot", "sparse-index", "schedule-key-length"],
)
def test_device_check_names_the_value_and_a_repository_path(emulated, fault, report) -> None:
    """A failed device-side check names the value, what it belongs to, and
    its source file relative to the checkout, not a build machine's path."""
    path, subject = report
    # One worker: the first of several failing blocks is always the same.
    quill_mla.emulator.set_scheduling(worker_threads=1)
    with pytest.raises(RuntimeError, match=r"device-side assertion failed") as error:
        fault(emulated.device)
    text = str(error.value)
    assert f"failed (quill_mla/{path}:" in text, text
    assert subject in text, text
