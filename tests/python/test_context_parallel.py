"""Context-parallel decode: 2 and 4 processes (torch.distributed over gloo,
on the emulated device) each hold a shard of every sequence's cache,
contiguous runs of tokens or token t on rank t mod W, in bf16 and grouped
fp8; each attends over its shard with the causal mask of the whole sequence
(s_q 1 and 3), and the merge of the gathered partial results matches one
call over the whole cache (see context_parallel_worker.py)."""

from __future__ import annotations

import socket
from pathlib import Path

import context_parallel_worker
import pytest
import torch.multiprocessing as mp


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
