"""Cache slots of token positions, for the sparse attention's index lists."""

import torch


def slots_from_positions(
    positions: torch.Tensor, block_table: torch.Tensor, page_block_size: int
) -> torch.Tensor:
    """The cache slot of every token position, as
    :func:`mha_fwd_sparse_kvcache_mla` takes them in ``indices``.

    Position ``p`` of sequence ``b`` lives in page ``block_table[b, p //
    page_block_size]`` at offset ``p % page_block_size``: its slot is
    ``page * page_block_size + offset``. Tensor operations only (no host
    synchronisation, traced whole by ``torch.compile``).

    Args:
        positions: [batch_size, ...] token positions within each sequence
            (for sparse attention [batch_size, seqlen_q, topk]), any integer
            dtype. -1 stays -1 (no token); any other negative value stays
            negative, which the attention refuses.
        block_table: int32 [batch_size, max_num_blocks_per_seq], the page of
            each block of a sequence, as the attention takes it.
        page_block_size: tokens per page (``kcache.size(1)``).

    Returns:
        int32 slots of ``positions``' shape, contiguous. A position past the
        block table's columns fails as an out-of-range index of ``torch.gather``.
        A slot that no int32 holds, or one read from a negative block-table
        entry (an unused column), comes out as ``-2**31``, which the attention
        and the writer refuse, never as another token's slot or as -1.

    Raises:
        TypeError: ``positions`` or ``block_table`` without an integer dtype,
            or ``page_block_size`` not an int.
        ValueError: ``page_block_size`` below 1, a ``block_table`` that is
            not 2-d, ``positions`` without a batch dimension, batch sizes
            or devices that differ.
    """
    _check_arguments(positions, block_table, page_block_size)
    flat = positions.reshape(positions.shape[0], -1).to(torch.int64)
    valid = flat >= 0
    position = torch.where(valid, flat, 0)
    column = torch.div(position, page_block_size, rounding_mode="floor")
    pages = torch.gather(block_table.to(torch.int64), 1, column)
    slots = pages * page_block_size + (position - column * page_block_size)
    int32 = torch.iinfo(torch.int32)
    # A page that is not one (a negative entry) or a slot past int32 would
    # otherwise become -1 or another page's slot.
    readable = (pages >= 0) & (slots <= int32.max)
    slots = torch.where(readable, slots, int32.min)
    # Negative positions other than -1 stay below -1, clipped into int32.
    invalid = torch.clamp(flat, min=int32.min)
    result = torch.where(valid, slots, invalid).to(torch.int32)
    return result.reshape(positions.shape).contiguous()


def _integer_dtype(dtype: torch.dtype) -> bool:
    return not (dtype.is_floating_point or dtype.is_complex or dtype == torch.bool)


def _check_arguments(
    positions: torch.Tensor, block_table: torch.Tensor, page_block_size: int
) -> None:
    """Refuses what slots_from_positions cannot convert, naming the argument."""
    if isinstance(page_block_size, bool) or not isinstance(page_block_size, (int, torch.SymInt)):
        raise TypeError(f"page_block_size must be an int, got {type(page_block_size).__name__}")
    if page_block_size < 1:
        raise ValueError(f"page_block_size must be at least 1, got {page_block_size}")
    if not _integer_dtype(positions.dtype):
        raise TypeError(f"positions must have an integer dtype, got {positions.dtype}")
    if not _integer_dtype(block_table.dtype):
        raise TypeError(f"block_table must have an integer dtype, got {block_table.dtype}")
    if block_table.dim() != 2:
        raise ValueError(
            "block_table must have shape (batch_size, max_num_blocks_per_seq), got "
            f"{tuple(block_table.shape)}"
        )
    if positions.dim() < 1:
        raise ValueError("positions must have a leading batch dimension")
    if positions.shape[0] != block_table.shape[0]:
        raise ValueError(
            "positions and block_table must have the same batch size, got "
            f"{positions.shape[0]} and {block_table.shape[0]}"
        )
    if positions.device != block_table.device:
        raise ValueError(
            "positions and block_table must be on the same device, got "
            f"{positions.device} and {block_table.device}"
        )
