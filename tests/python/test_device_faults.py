"""Device faults on the emulated device: the operator raises the CUDA error
with the device's report, the error stays until `quill_mla.emulator.reset()`,
and the interpreter goes on."""

from __future__ import annotations

import pytest
import torch
from test_attention import SCALE, Batch, check, make_batch, run

import quill_mla


@pytest.fixture
def emulated(backend):
    if not backend.emulated:
        pytest.skip("device faults are raised as errors on the emulated device only")
    yield backend
    quill_mla.emulator.reset()


def misaligned_view(batch: Batch) -> Batch:
    # The cache one bf16 element into a wider allocation: every row starts 2
    # bytes past a 16-byte boundary.
    pages, page, heads_k, d = batch.kcache.shape
    pool = torch.zeros(pages, page, heads_k, d + 8, dtype=batch.kcache.dtype)
    pool[..., 1 : d + 1] = batch.kcache
    return Batch(batch.q, pool[..., 1 : d + 1], batch.block_table, batch.seqlens)


def test_fault_is_raised_sticky_and_cleared_by_reset(emulated) -> None:
    batch = make_batch([100, 70], heads=16, seed=3)
    with pytest.raises(RuntimeError, match=r"CUDA error: misaligned address\n.*block \(") as fault:
        run(emulated, misaligned_view(batch), SCALE, causal=False)
    assert "not 16-byte aligned" in str(fault.value)
    assert "quill_mla.emulator.reset()" in str(fault.value)

    # Sticky: a valid call fails with the same report, for either operator.
    with pytest.raises(RuntimeError) as again:
        run(emulated, batch, SCALE, causal=False)
    assert str(fault.value).splitlines()[:2] == str(again.value).splitlines()[:2]
    with pytest.raises(RuntimeError, match="CUDA error: misaligned address"):
        quill_mla.get_mla_metadata(batch.seqlens, 16, 1)

    quill_mla.emulator.reset()
    out, lse, _ = run(emulated, batch, SCALE, causal=False)
    check(batch, out, lse, SCALE, causal=False)
