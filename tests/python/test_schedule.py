"""The schedule operator: partition count, checks, and the rows and split
offsets it computes on the device."""

from __future__ import annotations

import random

import pytest
import torch

import quill_mla

BLOCK = 64  # key block length of the schedule
OVERHEAD = 5  # cost of starting a piece, in blocks

CONTIGUOUS_MESSAGE = (
    "Expected seqlens_k.is_contiguous() to be true, but got false.  (Could this error message "
    "be improved?  If so, please report an enhancement request to PyTorch.)"
)
DTYPE_MESSAGE = (
    "Expected seqlens_k.dtype() == torch::kInt32 to be true, but got false.  (Could this error "
    "message be improved?  If so, please report an enhancement request to PyTorch.)"
)


def schedule(backend, lengths: list[int], num_sm_parts: int) -> tuple[list[list[int]], list[int]]:
    """Runs the operator with a device of `num_sm_parts` multiprocessors and one
    query row on one key head, so that the partition count equals it."""
    backend.require_multiprocessors(num_sm_parts)
    seqlens = torch.tensor(lengths, dtype=torch.int32, device=backend.device)
    metadata, num_splits = backend.ops.get_mla_metadata(seqlens, 1, 1)
    assert metadata.shape == (num_sm_parts, 8)
    return metadata[:, :5].tolist(), num_splits.tolist()


@pytest.mark.parametrize(
    "lengths, parts, rows, num_splits",
    [
        pytest.param(
            [100, 2000, 64, 0, 5000],
            4,
            [[0, 0, 1, 1792, 0], [1, 1792, 4, 960, 1], [4, 960, 4, 3200, 1], [4, 3200, 4, 5000, 2]],
            [0, 1, 3, 4, 5, 8],
            id="worked-example",
        ),
        pytest.param(
            [640],
            4,
            [[0, 0, 0, 256, 0], [0, 256, 0, 512, 1], [0, 512, 0, 640, 2], [1, 0, 0, 640, 0]],
            [0, 3],
            id="one-sequence-in-four",
        ),
        pytest.param(
            [0, 0, 0], 2, [[0, 0, 1, 0, 0], [2, 0, 2, 0, 0]], [0, 1, 2, 3], id="empty-sequences"
        ),
        pytest.param(
            [640, 640, 640],
            8,
            [
                [0, 0, 0, 384, 0],
                [0, 384, 0, 640, 1],
                [1, 0, 1, 384, 0],
                [1, 384, 1, 640, 1],
                [2, 0, 2, 384, 0],
                [2, 384, 2, 640, 1],
                [3, 0, 2, 640, 0],
                [3, 0, 2, 640, 0],
            ],
            [0, 2, 4, 6],
            id="three-sequences-in-eight",
        ),
    ],
)
def test_known_schedules(backend, lengths, parts, rows, num_splits) -> None:
    assert schedule(backend, lengths, parts) == (rows, num_splits)


def test_empty_batch(backend) -> None:
    rows, num_splits = schedule(backend, [], 3)
    # The stop of a row that ends before the first sequence is unspecified.
    assert [row[:3] + row[4:] for row in rows] == [[0, 0, -1, 0]] * 3
    assert num_splits == [0]


def pieces(row: list[int], lengths: list[int]) -> list[tuple[int, int, int]]:
    """(sequence, first block, end block) of every piece a row covers."""
    first_idx, first_token, last_idx, last_token_end, _ = row
    out = []
    for s in range(first_idx, last_idx + 1):
        start = first_token if s == first_idx else 0
        end = last_token_end if s == last_idx else lengths[s]
        out.append((s, start // BLOCK, -(-end // BLOCK)))
    return out


def check_schedule(lengths: list[int], parts: int, rows, num_splits) -> None:
    """The invariants every schedule keeps, checked from scratch."""
    batch = len(lengths)
    blocks = [-(-n // BLOCK) for n in lengths]
    budget = -(-sum(b + OVERHEAD for b in blocks) // parts) + OVERHEAD
    covered = [[] for _ in range(batch)]  # per sequence: (first block, end block, split)
    next_start = (0, 0, 0)  # where the next row must begin: sequence, token, split
    for row in rows:
        first_idx, first_token, last_idx, _, first_split_idx = row
        assert (first_idx, first_token, first_split_idx) == next_start, (row, next_start)
        assert first_token % BLOCK == 0
        assert (first_split_idx == 0) == (first_token == 0)
        if first_idx >= batch:
            assert row == [batch, 0, batch - 1, lengths[-1], 0]
            continue
        cost = 0
        for s, begin, end in pieces(row, lengths):
            split = first_split_idx if s == first_idx else 0
            covered[s].append((begin, end, split))
            cost += end - begin + OVERHEAD
        assert cost <= budget, (row, cost, budget)
        s, begin, end = pieces(row, lengths)[-1]
        if end < blocks[s]:  # stopped inside the sequence: the next row goes on there
            assert row[3] == end * BLOCK
            next_start = (s, end * BLOCK, covered[s][-1][2] + 1)
        else:
            assert row[3] == lengths[s]
            next_start = (s + 1, 0, 0)
    assert next_start[:2] == (batch, 0), "the partitions must cover the whole batch"
    assert num_splits[0] == 0
    for s in range(batch):
        spans = covered[s]
        assert [split for _, _, split in spans] == list(range(len(spans)))
        assert spans[0][0] == 0 and spans[-1][1] == blocks[s]
        assert all(a[1] == b[0] for a, b in zip(spans, spans[1:], strict=False)), "gap or overlap"
        assert num_splits[s + 1] - num_splits[s] == len(spans)
    assert num_splits[batch] <= batch + parts - 1


def random_batch(rng: random.Random) -> tuple[list[int], int]:
    batch = rng.choice([1, 2, 3, 7, 31, 32, 33, 100, 257])
    long_tail = rng.random() < 0.5
    lengths = [
        0 if rng.random() < 0.15 else rng.randint(1, 32768 if long_tail else 2048)
        for _ in range(batch)
    ]
    return lengths, rng.randint(1, 160)


def test_random_batches_keep_the_invariants(backend) -> None:
    rng = random.Random(20261220)
    for _ in range(150):
        lengths, parts = random_batch(rng)
        rows, num_splits = schedule(backend, lengths, parts)
        check_schedule(lengths, parts, rows, num_splits)


def test_lengths_near_2_to_31_and_costs_past_it(backend) -> None:
    # Each length rounds up to 2^25 blocks; together they cost more than
    # 2^31 blocks, which a 32-bit sum would wrap.
    lengths = [2**31 - 1] * 70 + [100, 0]
    rows, num_splits = schedule(backend, lengths, 132)
    check_schedule(lengths, 132, rows, num_splits)


def test_largest_batch(backend) -> None:
    rng = random.Random(4095)
    lengths = [rng.randint(0, 8192) for _ in range(4095)]
    rows, num_splits = schedule(backend, lengths, 132)
    check_schedule(lengths, 132, rows, num_splits)
    assert len(num_splits) == 4096


def test_more_query_blocks_than_multiprocessors_get_one_partition(backend, capfd) -> None:
    # Two query blocks on one multiprocessor: the partition count would
    # truncate to 0, leaving the batch unscheduled.
    backend.require_multiprocessors(1)
    seqlens = torch.tensor([], dtype=torch.int32, device=backend.device)
    metadata, num_splits = backend.ops.get_mla_metadata(seqlens, 128, 1)
    assert metadata.shape == (1, 8) and num_splits.tolist() == [0]

    lengths = [64, 0, 100]
    seqlens = torch.tensor(lengths, dtype=torch.int32, device=backend.device)
    metadata, num_splits = backend.ops.get_mla_metadata(seqlens, 128, 1)
    assert metadata.shape == (1, 8)
    check_schedule(lengths, 1, metadata[:, :5].tolist(), num_splits.tolist())
    assert num_splits.tolist() == [0, 1, 2, 3], "every sequence whole in the one partition"
    assert capfd.readouterr().out == "", "no invariant check fires"


def test_devices_of_more_than_160_multiprocessors_get_160_partitions(backend) -> None:
    # What one combine instance covers at most.
    backend.require_multiprocessors(200)
    seqlens = torch.tensor([64, 128], dtype=torch.int32, device=backend.device)
    metadata, _ = backend.ops.get_mla_metadata(seqlens, 16, 1)
    assert metadata.shape == (160, 8)


def test_device_other_than_9_0_is_refused(backend) -> None:
    if not backend.emulated:
        pytest.skip("needs a device of another compute capability")
    quill_mla.emulator.set_device(compute_capability=(8, 0))
    seqlens = torch.tensor([64], dtype=torch.int32, device=backend.device)
    with pytest.raises(RuntimeError) as error:
        backend.ops.get_mla_metadata(seqlens, 128, 1)
    message = "get_mla_metadata needs a device of compute capability 9.0, got 8.0"
    assert str(error.value).splitlines()[0] == message


@pytest.mark.parametrize(
    "sm_count, heads_per_head_k, heads_k, parts",
    [
        (132, 128, 1, 66),
        (132, 1, 1, 132),
        (132, 64, 1, 132),
        (132, 65, 1, 66),
        (132, 16, 1, 132),
        (132, 128, 2, 33),
        (114, 128, 1, 57),
        (78, 64, 4, 19),
        (133, 128, 2, 33),  # 133 / 2 = 66, then 66 / 2: each quotient truncates
        # More query blocks x key heads than multiprocessors: one partition.
        (132, 128, 100, 1),
        (132, 128, 133, 1),
        (132, 8576, 1, 1),  # 128 heads x 67 query tokens
    ],
)
def test_partition_count(backend, sm_count, heads_per_head_k, heads_k, parts) -> None:
    backend.require_multiprocessors(sm_count)
    seqlens = torch.tensor([64, 128], dtype=torch.int32, device=backend.device)
    metadata, num_splits = backend.ops.get_mla_metadata(seqlens, heads_per_head_k, heads_k)
    assert metadata.shape == (parts, 8)
    assert metadata.dtype == num_splits.dtype == torch.int32
    assert metadata.device == num_splits.device == seqlens.device


def test_only_the_first_dimension_counts(backend) -> None:
    # Documented: seqlens_k need not be one-dimensional, its first dimension
    # is the batch size ([4, 3] is accepted as 4 sequences, the key lengths
    # its first 4 values). Kept as documented rather than refused: the
    # attention call, which reads one length per sequence, refuses such a
    # tensor itself ("seqlens_k must have shape (batch_size)").
    seqlens = torch.zeros(4, 3, dtype=torch.int32, device=backend.device)
    _, num_splits = backend.ops.get_mla_metadata(seqlens, 128, 1)
    assert num_splits.shape == (5,)
    lengths = torch.arange(1, 13, dtype=torch.int32, device=backend.device) * 300
    two_d = backend.ops.get_mla_metadata(lengths.view(4, 3), 128, 1)
    one_d = backend.ops.get_mla_metadata(lengths[:4].clone(), 128, 1)
    assert all(torch.equal(a, b) for a, b in zip(two_d, one_d, strict=True))


@pytest.mark.parametrize(
    "make, num_heads_per_head_k, num_heads_k, message",
    [
        # The contiguity check comes before the dtype check.
        (lambda d: torch.zeros(8, dtype=torch.int64, device=d)[::2], 128, 1, CONTIGUOUS_MESSAGE),
        (lambda d: torch.zeros(8, dtype=torch.int32, device=d)[::2], 128, 1, CONTIGUOUS_MESSAGE),
        (lambda d: torch.zeros(4, dtype=torch.int64, device=d), 128, 1, DTYPE_MESSAGE),
        (lambda d: torch.zeros(4, dtype=torch.int64, device=d), 128, 0, DTYPE_MESSAGE),
        (
            lambda d: torch.zeros(4096, dtype=torch.int32, device=d),
            128,
            1,
            "get_mla_metadata supports at most 4095 sequences, got 4096",
        ),
        (
            lambda d: torch.zeros(4, dtype=torch.int32, device=d),
            128,
            0,
            "num_heads_k must be at least 1, got 0",
        ),
        (
            lambda d: torch.zeros(4, dtype=torch.int32, device=d),
            128,
            -2,
            "num_heads_k must be at least 1, got -2",
        ),
        (
            lambda d: torch.zeros(4, dtype=torch.int32, device=d),
            0,
            1,
            "num_heads_per_head_k must be between 1 and 2147483584, got 0",
        ),
        (
            lambda d: torch.zeros(4, dtype=torch.int32, device=d),
            -64,
            1,
            "num_heads_per_head_k must be between 1 and 2147483584, got -64",
        ),
        (
            lambda d: torch.zeros(4, dtype=torch.int32, device=d),
            2**32 + 1,
            1,
            "num_heads_per_head_k must be between 1 and 2147483584, got 4294967297",
        ),
    ],
)
def test_argument_checks(backend, make, num_heads_per_head_k, num_heads_k, message) -> None:
    seqlens = make(backend.device)
    with pytest.raises(RuntimeError) as error:
        backend.ops.get_mla_metadata(seqlens, num_heads_per_head_k, num_heads_k)
    assert str(error.value).splitlines()[0] == message


def test_seqlens_without_dimensions(backend) -> None:
    seqlens = torch.tensor(5, dtype=torch.int32, device=backend.device)
    with pytest.raises(IndexError, match="dimension"):
        backend.ops.get_mla_metadata(seqlens, 128, 1)
    # The stable operator and its trace refuse it naming the argument.
    message = "seqlens_k must have a batch dimension \\(batch_size,\\), got a 0-d tensor"
    with pytest.raises(IndexError, match=message):
        quill_mla.get_mla_metadata(seqlens, 128, 1)
    with pytest.raises(IndexError, match=message):
        quill_mla.get_mla_metadata(torch.empty((), dtype=torch.int32, device="meta"), 128, 1)


def test_seqlens_are_left_unchanged(backend) -> None:
    seqlens = torch.tensor([1, 64, 65, 0], dtype=torch.int32, device=backend.device)
    before = seqlens.clone()
    backend.ops.get_mla_metadata(seqlens, 128, 1)
    assert torch.equal(seqlens, before)
