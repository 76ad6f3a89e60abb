"""quill_mla.slots_from_positions: token positions to the cache slots of the
sparse attention's index lists, against a loop over the block table, under
torch.compile, and end to end through the sparse attention."""

from __future__ import annotations

import pytest
import torch

import quill_mla


def slots_reference(positions: torch.Tensor, table: torch.Tensor, page: int) -> torch.Tensor:
    """Slot page * page_size + offset of each position, one at a time; -1 stays."""
    slots = torch.empty(positions.shape, dtype=torch.int32)
    flat = positions.reshape(positions.shape[0], -1)
    out = slots.view(positions.shape[0], -1)
    for b in range(flat.shape[0]):
        for i, p in enumerate(flat[b].tolist()):
            out[b, i] = -1 if p == -1 else int(table[b, p // page]) * page + p % page
    return slots


def make_table(batch: int, columns: int, pages: int, seed: int) -> torch.Tensor:
    generator = torch.Generator().manual_seed(seed)
    order = torch.randperm(pages, generator=generator)[: batch * columns]
    return order.reshape(batch, columns).to(torch.int32)


@pytest.mark.parametrize("dtype", [torch.int32, torch.int64, torch.int16, torch.uint8])
@pytest.mark.parametrize("page", [1, 16, 64, 256])
def test_slots_match_the_block_table(dtype: torch.dtype, page: int) -> None:
    batch, s_q, topk, columns = 3, 2, 40, 4
    table = make_table(batch, columns, pages=batch * columns + 5, seed=page)
    generator = torch.Generator().manual_seed(1)
    limit = min(columns * page, torch.iinfo(dtype).max + 1)
    positions = torch.randint(0, limit, (batch, s_q, topk), generator=generator).to(dtype)
    if dtype.is_signed:
        positions[:, :, ::7] = -1  # padding
    slots = quill_mla.slots_from_positions(positions, table, page)
    assert slots.dtype == torch.int32 and slots.shape == positions.shape
    assert slots.is_contiguous()
    assert torch.equal(slots, slots_reference(positions.long(), table, page))


def test_other_negative_positions_stay_refusable() -> None:
    table = make_table(1, 2, 4, seed=0)
    slots = quill_mla.slots_from_positions(torch.tensor([[-1, -2, 3, -(2**40)]]), table, 2)
    assert slots[0, 0] == -1 and slots[0, 1] < -1 and slots[0, 3] < -1
    assert slots[0, 2] == int(table[0, 1]) * 2 + 1


def test_unreadable_pages_and_int32_overflow_give_a_refused_slot() -> None:
    """A negative block-table entry at offset page - 1 would give -1 (no
    token), and a slot past int32 would wrap into another page's: both come
    out as a slot the attention and the writer refuse."""
    page = 16
    table = torch.tensor([[3, -1], [2**31 // page, 1]], dtype=torch.int64)
    positions = torch.tensor([[page + page - 1, 5], [1, page + 2]])
    slots = quill_mla.slots_from_positions(positions, table, page)
    refused = torch.iinfo(torch.int32).min
    assert slots.tolist() == [[refused, 3 * page + 5], [refused, page + 2]]


def test_the_result_is_contiguous_for_transposed_positions() -> None:
    table = make_table(2, 4, 8, seed=3)
    positions = torch.arange(2 * 3 * 5).reshape(2, 5, 3).transpose(1, 2) % 64
    slots = quill_mla.slots_from_positions(positions, table, 16)
    assert slots.is_contiguous() and slots.shape == positions.shape
    assert torch.equal(slots, slots_reference(positions, table, 16))


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        (dict(page_block_size=0), ValueError, "page_block_size must be at least 1, got 0"),
        (dict(page_block_size=-16), ValueError, "page_block_size must be at least 1, got -16"),
        (dict(page_block_size=16.0), TypeError, "page_block_size must be an int, got float"),
        (
            dict(block_table=torch.zeros(3, 2, dtype=torch.int32)),
            ValueError,
            "positions and block_table must have the same batch size, got 2 and 3",
        ),
        (
            dict(positions=torch.zeros(2, 4, dtype=torch.int32, device="meta")),
            ValueError,
            "positions and block_table must be on the same device, got meta and cpu",
        ),
        (
            dict(block_table=torch.zeros(2, 2)),
            TypeError,
            "block_table must have an integer dtype, got torch.float32",
        ),
    ],
    ids=["page0", "page-16", "page-float", "batch", "device", "table-float"],
)
def test_refusals_name_the_argument(arguments: dict, error: type, message: str) -> None:
    call = dict(
        positions=torch.zeros(2, 4, dtype=torch.int32),
        block_table=torch.zeros(2, 2, dtype=torch.int32),
        page_block_size=16,
    )
    call.update(arguments)
    with pytest.raises(error, match=message):
        quill_mla.slots_from_positions(**call)


def test_positions_past_the_table_are_an_index_error() -> None:
    table = make_table(2, 2, 6, seed=0)
    with pytest.raises(RuntimeError, match="out of bounds"):
        quill_mla.slots_from_positions(torch.tensor([[0, 1], [4, 0]]), table, 2)


def test_float_positions_are_refused() -> None:
    with pytest.raises(TypeError, match="integer dtype"):
        quill_mla.slots_from_positions(torch.zeros(1, 2), make_table(1, 1, 1, seed=0), 2)


@pytest.mark.parametrize("dynamic", [False, True], ids=["static", "dynamic"])
def test_compiled_slots_equal_eager(dynamic: bool) -> None:
    torch._dynamo.reset()
    compiled = torch.compile(quill_mla.slots_from_positions, fullgraph=True, dynamic=dynamic)
    for batch, topk in ((2, 8), (3, 20)):
        table = make_table(batch, 3, batch * 3 + 1, seed=batch)
        generator = torch.Generator().manual_seed(batch)
        positions = torch.randint(-1, 3 * 16, (batch, 1, topk), generator=generator)
        assert torch.equal(compiled(positions, table, 16), slots_reference(positions, table, 16))


def test_sparse_attention_over_converted_positions(backend) -> None:
    """The positions an engine's top-k selects, converted on the device, give
    the sparse attention over those keys (against the float64 attention)."""
    from test_sparse_attention import SCALE, check, key_rows, random_cache, reference

    batch, s_q, topk, page, columns = 2, 2, 24, 16, 5
    table = make_table(batch, columns, pages=batch * columns + 2, seed=3)
    kcache = random_cache(batch * columns + 2, page, "16-bit", seed=4)
    generator = torch.Generator().manual_seed(5)
    positions = torch.randint(-1, columns * page, (batch, s_q, topk), generator=generator)
    q = torch.randn(batch, s_q, 16, 576, generator=generator).bfloat16()
    dev = backend.device
    indices = quill_mla.slots_from_positions(positions.to(dev), table.to(dev), page)
    out, lse = quill_mla.mha_fwd_sparse_kvcache_mla(q.to(dev), kcache.to(dev), indices, SCALE)
    keys = key_rows(kcache, "16-bit")
    want = reference(q, keys, slots_reference(positions, table, page), None, SCALE)
    check(out.cpu(), lse.cpu(), *want, keys)
