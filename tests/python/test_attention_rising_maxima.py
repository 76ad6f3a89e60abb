"""Rows whose maximum rises across the key blocks: a row keeps the maximum it
has until a block raises it 2^8 past it, and only then rescales its output
and sum. The probabilities of the blocks in between exceed 1 (up to 2^8),
the output must still match the float64 reference, whether a warp's rows
rescale together or some of them keep their maximum, and whether the blocks
raise the maximum a little at a time, past the threshold each block, or in
one jump."""

from __future__ import annotations

import math

import pytest
import torch
from attention_cases import DV, PAGE, Batch, check, run

D = 576
LOG2E = 1 / math.log(2.0)


def scores_in_log2(profile: str, n: int, generator: torch.Generator) -> torch.Tensor:
    """Each token's score in log2 units for the query whose factor is 1.
    The kernel walks a piece's key blocks from the last one back, so a score
    that falls with the position rises in the order the blocks are taken."""
    position = torch.arange(n, dtype=torch.float64)
    if profile == "rising 6 a block":
        return -6 * torch.floor(position / 64)
    if profile == "rising 20 a block":
        return -20 * torch.floor(position / 64)
    if profile == "falling 6 a block":
        return 6 * torch.floor(position / 64)
    if profile == "one jump of 100":
        return torch.where(position == n // 3, 100.0, 0.0)
    if profile == "noise within 7":
        return 7 * torch.rand(n, generator=generator, dtype=torch.float64)
    raise ValueError(profile)


PROFILES = [
    "rising 6 a block",
    "rising 20 a block",
    "falling 6 a block",
    "one jump of 100",
    "noise within 7",
]


def rising_batch(profile: str, lengths: list[int], dtype: torch.dtype) -> Batch:
    """16 query rows per token whose scores are the profile times 1 + h/8
    (head h): in one warp some rows pass the threshold where others do not.
    The score channel lies past the values; the values are random."""
    generator = torch.Generator().manual_seed(41)
    heads = 16
    q = torch.zeros(len(lengths), 1, heads, D, dtype=dtype)
    q[..., D - 1] = (1 + torch.arange(heads, dtype=torch.float64) / 8).to(dtype)
    pages_per_sequence = [math.ceil(n / PAGE) for n in lengths]
    kcache = torch.zeros(sum(pages_per_sequence), PAGE, 1, D, dtype=dtype)
    table = torch.zeros(len(lengths), max(pages_per_sequence), dtype=torch.int32)
    first = 0
    for i, n in enumerate(lengths):
        pages = pages_per_sequence[i]
        rows = kcache[first : first + pages].view(-1, D)
        rows[:n, :DV] = (2 * torch.rand(n, DV, generator=generator) - 1).to(dtype)
        # Scores exact in bf16 and fp16 (integers and multiples of 1/128).
        score = scores_in_log2(profile, n, generator)
        rows[:n, D - 1] = (torch.round(score * 128) / 128).to(dtype)
        table[i, :pages] = torch.arange(first, first + pages, dtype=torch.int32)
        first += pages
    return Batch(q, kcache, table, torch.tensor(lengths, dtype=torch.int32))


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16], ids=["bf16", "fp16"])
@pytest.mark.parametrize("sm_count", [None, 1], ids=["split", "whole"])
@pytest.mark.parametrize("profile", PROFILES)
def test_rows_whose_maximum_rises_match_the_float64_reference(
    backend, profile, sm_count, dtype
) -> None:
    # log2 units: softmax_scale x log2(e) = 1, so a score of s weighs 2^s.
    scale = math.log(2.0)
    batch = rising_batch(profile, [1300, 200], dtype)
    out, lse, _ = run(backend, batch, scale, causal=False, sm_count=sm_count)
    check(batch, out, lse, scale, causal=False)
