"""Context-parallel decode: 2 and 4 processes (torch.distributed over gloo,
on the emulated device) each hold a shard of every sequence's cache,
contiguous runs of tokens or token t on rank t mod W, in bf16 and grouped
fp8; each attends over its shard with the causal mask of the whole sequence
(s_q 1 and 3), and the merge of the gathered partial results matches one
call over the whole cache (see context_parallel_worker.py). And one rank's
call over its shard against a float64 reference that masks by position in
the whole sequence, with the checks of the shard arguments."""

from __future__ import annotations

import dataclasses
import math
import re
import socket
from pathlib import Path

import context_parallel_worker
import pytest
import torch
import torch.multiprocessing as mp
from attention_cases import DV, SCALE, UNIT_ROUNDOFF, Batch, make_batch, used_keys

import quill_mla


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("world", [2, 4])
def test_merged_shards_match_the_whole_cache(world: int, tmp_path: Path) -> None:
    report = tmp_path / "failures.txt"
    mp.spawn(
        context_parallel_worker.run,
        args=(world, free_port(), str(report)),
        nprocs=world,
        join=True,
    )
    failures = report.read_text()
    assert not failures, failures


# ---- one rank's call over its shard, in this process ---------------------


def check_against(batch: Batch, out, lse, want_out, want_lse) -> None:
    """The attention tests' bound: probabilities rounded to bf16 before the
    value products (2^-9 relative each, at most 2^-9 max|v| on the average),
    the output once more, twice that for the combine of splits."""
    unit = UNIT_ROUNDOFF[torch.bfloat16]
    v_max = max(
        (used_keys(batch, i)[..., :DV].abs().max().item() for i in range(len(batch.seqlens))
         if batch.seqlens[i] > 0),
        default=0.0,
    )  # fmt: skip
    err = (out.double() - want_out).abs()
    assert (err <= 4 * unit * v_max + 2 * unit * want_out.abs()).all(), err.max().item()
    finite = torch.isfinite(want_lse)
    assert torch.equal(torch.isfinite(lse), finite)
    assert (lse[~finite] == math.inf).all()
    assert (out[~finite.transpose(1, 2)] == 0).all()
    assert torch.allclose(lse.double()[finite], want_lse[finite], rtol=1e-5, atol=1e-4)


def shard_reference(batch: Batch, scale: float, lengths, stride: int, offsets):
    """Causal attention in float64 over a shard: key j of sequence b is token
    j * stride + offsets[b] of a sequence of lengths[b] tokens, and query token
    i of s_q sees the tokens up to lengths[b] - s_q + i."""
    b, s_q, h_q, _ = batch.q.shape
    out = torch.zeros(b, s_q, h_q, DV, dtype=torch.float64)
    lse = torch.full((b, h_q, s_q), math.inf, dtype=torch.float64)
    for i in range(b):
        keys = used_keys(batch, i).double()[:, 0]  # one key head: [n, D]
        tokens = torch.arange(keys.shape[0]) * stride + offsets[i]
        last = lengths[i] - s_q + torch.arange(s_q)  # [s_q]
        visible = tokens[None, :] <= last[:, None]  # [s_q, n]
        scores = torch.einsum("shd,nd->hsn", batch.q[i].double(), keys) * scale
        scores = scores.masked_fill(~visible[None], -math.inf)
        row_lse = torch.logsumexp(scores, dim=-1)  # [h, s_q]
        seen = torch.isfinite(row_lse)
        p = torch.where(seen[..., None], torch.exp(scores - row_lse[..., None]), 0.0)
        out[i] = torch.einsum("hsn,nd->shd", p, keys[:, :DV])
        lse[i] = torch.where(seen, row_lse, math.inf)
    return out, lse


@dataclasses.dataclass(frozen=True)
class Shard:
    local: list[int]  # keys of each sequence in the rank's cache
    lengths: list[int]  # whole sequences
    stride: int
    offsets: list[int]
    s_q: int
    heads: int = 16


SHARDS = [
    # Rank 1 of 3, interleaved: the shard's keys are tokens 1, 4, 7, ...
    pytest.param(
        Shard([2, 33, 67], [7, 100, 201], 3, [1, 1, 1], s_q=4), id="interleaved-rank-1-of-3"
    ),
    # Rank 1 of 2 over a sequence of 2 tokens: query tokens 0 and 1 of 3 see
    # none of its keys (output 0, lse +inf), token 2 sees token 1.
    pytest.param(Shard([1, 50], [2, 100], 2, [1, 1], s_q=3), id="rows-that-see-no-key"),
    # A run of tokens before the queries (seen whole) and the last run.
    pytest.param(Shard([64, 40], [300, 140], 1, [0, 100], s_q=3), id="contiguous-runs"),
    # The longest causal query, interleaved over 4 ranks.
    pytest.param(Shard([40, 1], [160, 4], 4, [3, 3], s_q=65, heads=2), id="s_q-65-rank-3-of-4"),
    # An empty shard of a sequence (rank 3 of 4 over 3 tokens).
    pytest.param(Shard([0, 25], [3, 100], 4, [3, 3], s_q=2), id="empty-shard"),
]


@pytest.mark.parametrize("shard", SHARDS)
def test_shard_call_masks_by_position_in_the_whole_sequence(backend, shard: Shard) -> None:
    batch = make_batch(
        shard.local, shard.heads, 1, shard.s_q, torch.bfloat16, seed=len(shard.local)
    )
    dev = backend.device
    q, kcache = batch.q.to(dev), batch.kcache.to(dev)
    seqlens, table = batch.seqlens.to(dev), batch.block_table.to(dev)
    metadata, num_splits = quill_mla.get_mla_metadata(seqlens, shard.s_q * shard.heads, 1)
    as_int32 = lambda values: torch.tensor(values, dtype=torch.int32, device=dev)  # noqa: E731
    out, lse = quill_mla.mha_fwd_kvcache_mla(
        q, kcache, None, DV, seqlens, table, SCALE, True, metadata, num_splits,
        seqlens_k_global=as_int32(shard.lengths), kv_shard_stride=shard.stride,
        kv_shard_offset=as_int32(shard.offsets),
    )  # fmt: skip
    want_out, want_lse = shard_reference(batch, SCALE, shard.lengths, shard.stride, shard.offsets)
    check_against(batch, out.cpu(), lse.cpu(), want_out, want_lse)


def test_default_shard_is_the_whole_sequence(backend) -> None:
    """Stride 1, offset 0 and the cache's own lengths give today's call."""
    batch = make_batch([70, 130], 16, 1, 3, torch.bfloat16, seed=9)
    dev = backend.device
    args = (batch.q.to(dev), batch.kcache.to(dev), None, DV, batch.seqlens.to(dev))
    table = batch.block_table.to(dev)
    metadata, num_splits = quill_mla.get_mla_metadata(args[4], 48, 1)
    plain = quill_mla.mha_fwd_kvcache_mla(*args, table, SCALE, True, metadata, num_splits)
    sharded = quill_mla.mha_fwd_kvcache_mla(
        *args, table, SCALE, True, metadata, num_splits, seqlens_k_global=args[4],
        kv_shard_stride=1, kv_shard_offset=torch.zeros(2, dtype=torch.int32, device=dev),
    )  # fmt: skip
    assert torch.equal(plain[0], sharded[0]) and torch.equal(plain[1], sharded[1])


def shard_call(device, lengths, stride=2, offsets=(0, 1), s_q=2, **changes):
    batch = make_batch([30, 40], 16, 1, s_q, torch.bfloat16, seed=1)
    seqlens = batch.seqlens.to(device)
    metadata, num_splits = quill_mla.get_mla_metadata(seqlens, 32, 1)
    kwargs = dict(
        seqlens_k_global=torch.tensor(lengths, dtype=torch.int32, device=device),
        kv_shard_stride=stride,
        kv_shard_offset=torch.tensor(offsets, dtype=torch.int32, device=device),
    )
    kwargs.update(changes)
    return quill_mla.mha_fwd_kvcache_mla(
        batch.q.to(device), batch.kcache.to(device), None, DV, seqlens,
        batch.block_table.to(device), SCALE, True, metadata, num_splits, **kwargs,
    )  # fmt: skip


@pytest.mark.parametrize(
    "changes, message",
    [
        (dict(kv_shard_stride=0), "kv_shard_stride must be at least 1, got 0"),
        (dict(kv_shard_stride=2**31), "kv_shard_stride must be at least 1, got 2147483648"),
        # Past int64 too, in the same words rather than the schema parser's.
        (
            dict(kv_shard_stride=2**63),
            "kv_shard_stride must be at least 1, got 9223372036854775808 (and at most 2^31 - 1)",
        ),
        (
            dict(seqlens_k_global=torch.tensor([60, 80])),
            "seqlens_k_global must have dtype int32",
        ),
        (
            dict(kv_shard_offset=torch.tensor([0, 1, 2], dtype=torch.int32)),
            "kv_shard_offset must have shape (batch_size)",
        ),
    ],
    ids=["stride", "stride-2^31", "stride-2^63", "lengths-dtype", "offsets-shape"],
)
def test_shard_arguments_are_checked(backend, changes, message) -> None:
    changes = {
        k: v.to(backend.device) if isinstance(v, torch.Tensor) else v for k, v in changes.items()
    }
    with pytest.raises(RuntimeError, match=re.escape(message)):
        shard_call(backend.device, [60, 80], **changes)


@pytest.mark.parametrize(
    "lengths, offsets, report",
    [
        # Key 29 of sequence 0 would be token 58: past a sequence of 50.
        ([50, 80], (0, 1), "sequence 0 has seqlens_k_global = 50"),
        ([60, 80], (0, -1), "sequence 1 has kv_shard_offset = -1"),
    ],
    ids=["shard-past-its-sequence", "negative-offset"],
)
# One query token too: a causal call of one token is otherwise run as a
# non-causal one, which reads no positions and would serve the shard.
@pytest.mark.parametrize("s_q", [1, 2], ids=["one-token", "two-tokens"])
def test_shards_outside_their_sequence_fail_the_device_check(
    backend, lengths, offsets, report, s_q
) -> None:
    if not backend.emulated:
        pytest.skip("device checks raise on the emulated device only")
    quill_mla.emulator.set_scheduling(worker_threads=1)
    with pytest.raises(RuntimeError, match="device-side assertion failed") as error:
        shard_call(backend.device, lengths, offsets=offsets, s_q=s_q)
    assert report in str(error.value)
    assert "failed (quill_mla/attention/kernel.h:" in str(error.value)
