"""Device faults on the emulated device: the operator raises the CUDA error
with the device's report, the error stays until `quill_mla.emulator.reset()`,
and the interpreter goes on."""

from __future__ import annotations

import pytest
from test_attention import SCALE, Batch, check, make_batch, run

import quill_mla


@pytest.fixture
def emulated(backend):
    if not backend.emulated:
        pytest.skip("device faults are raised as errors on the emulated device only")
    yield backend
    quill_mla.emulator.reset()


def with_page_past_the_cache(batch: Batch) -> Batch:
    # A block-table entry naming a page the cache does not have: the kernel's
    # check of the entry raises a device-side assertion. (Misaligned views,
    # the other classic, are refused on the host before any launch.)
    table = batch.block_table.clone()
    table[0, 0] = batch.kcache.shape[0]
    return Batch(batch.q, batch.kcache, table, batch.seqlens)


def test_fault_is_raised_sticky_and_cleared_by_reset(emulated) -> None:
    batch = make_batch([100, 70], heads=16, seed=3)
    with pytest.raises(
        RuntimeError, match=r"CUDA error: device-side assert triggered\n.*block \("
    ) as fault:
        run(emulated, with_page_past_the_cache(batch), SCALE, causal=False)
    assert "page >= 0 && page < params.num_blocks" in str(fault.value)
    assert "quill_mla.emulator.reset()" in str(fault.value)

    # Sticky: a valid call fails with the same report, for either operator.
    with pytest.raises(RuntimeError) as again:
        run(emulated, batch, SCALE, causal=False)
    assert str(fault.value).splitlines()[:2] == str(again.value).splitlines()[:2]
    with pytest.raises(RuntimeError, match="CUDA error: device-side assert triggered"):
        quill_mla.get_mla_metadata(batch.seqlens, 16, 1)

    quill_mla.emulator.reset()
    out, lse, _ = run(emulated, batch, SCALE, causal=False)
    check(batch, out, lse, SCALE, causal=False)
