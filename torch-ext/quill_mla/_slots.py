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
    """
    if (
        positions.dtype.is_floating_point
        or positions.dtype.is_complex
        or positions.dtype == torch.bool
    ):
        raise TypeError(f"positions must have an integer dtype, got {positions.dtype}")
    if block_table.dim() != 2:
        raise ValueError(
            "block_table must have shape (batch_size, max_num_blocks_per_seq), got "
            f"{tuple(block_table.shape)}"
        )
    if positions.dim() < 1:
        raise ValueError("positions must have a leading batch dimension")
    flat = positions.reshape(positions.shape[0], -1).to(torch.int64)
    valid = flat >= 0
    position = torch.where(valid, flat, 0)
    column = torch.div(position, page_block_size, rounding_mode="floor")
    pages = torch.gather(block_table.to(torch.int64), 1, column)
    slots = pages * page_block_size + (position - column * page_block_size)
    # Negative positions other than -1 stay below -1, clipped into int32.
    invalid = torch.clamp(flat, min=torch.iinfo(torch.int32).min)
    return torch.where(valid, slots, invalid).to(torch.int32).reshape(positions.shape)
