"""Device faults on the emulated device: the operator raises the CUDA error
with the device's report, the error stays until `quill_mla.emulator.reset()`,
and the interpreter goes on."""

from __future__ import annotations

import pytest
import torch
from test_attention import PAGE, SCALE, Batch, check, make_batch, run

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
