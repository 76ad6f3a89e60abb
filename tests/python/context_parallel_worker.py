"""One rank of the context-parallel decode test (test_context_parallel.py),
run in its own process: it holds its shard of every sequence's cache, runs
the attention over it, gathers every rank's partial results with
torch.distributed (gloo, over the loopback interface), merges them, and rank
0 compares the merge with one call over the whole cache."""

from __future__ import annotations

import dataclasses
import math
import os

import torch
import torch.distributed as dist

import quill_mla

D, DV = 576, 512
SCALE = 192**-0.5
PAGE = 16
HEADS = 16
# Key lengths of the step: a sequence shorter than the speculative tokens
# (causal rows that see no key), one of a few key blocks, one that the
# schedule splits.
LENGTHS = [2, 45, 131]
# The emulated device's multiprocessor count in the ranks: enough partitions
# for the longest sequence to be split, few empty blocks to run.
MULTIPROCESSORS = 8


@dataclasses.dataclass(frozen=True)
class Case:
    layout: (
        str  # "contiguous": rank r holds a run of tokens; "interleaved": token t on rank t mod W
    )
    cache_format: str  # "bf16" or "fp8-grouped"
    s_q: int

    def __str__(self) -> str:
        return f"{self.layout}-{self.cache_format}-s_q{self.s_q}"


CASES = [
    Case(layout, cache_format, s_q)
    for layout in ("contiguous", "interleaved")
    for cache_format in ("bf16", "fp8-grouped")
    for s_q in (1, 3)
]


def shard_positions(length: int, rank: int, world: int, layout: str) -> torch.Tensor:
    """The tokens of a sequence of `length` that `rank` holds, in cache order."""
    if layout == "interleaved":
        return torch.arange(rank, max(rank, length), world)
    chunk = math.ceil(length / world)
    return torch.arange(min(rank * chunk, length), min((rank + 1) * chunk, length))


def make_cache(
    positions: list[torch.Tensor], latent: list[torch.Tensor], rope: list[torch.Tensor], fmt: str
) -> tuple[torch.Tensor, torch.Tensor, torch.Tensor]:
    """A paged cache [pages, PAGE, row] holding the given tokens of every
    sequence (the writer stores them), its block table and key lengths. Pages
    are handed out last first, so that the table is not the identity."""
    counts = [len(p) for p in positions]
    columns = max(max(math.ceil(n / PAGE) for n in counts), 1)
    pages = sum(math.ceil(n / PAGE) for n in counts) + 1
    row, dtype = (656, torch.uint8) if fmt == "fp8-grouped" else (D, torch.bfloat16)
    kcache = torch.zeros(pages, PAGE, row, dtype=dtype)
    table = torch.full((len(counts), columns), pages - 1, dtype=torch.int32)
    free = list(range(pages - 1))
    for b, n in enumerate(counts):
        for c in range(math.ceil(n / PAGE)):
            table[b, c] = free.pop()
    for b, p in enumerate(positions):
        if len(p) == 0:
            continue
        local = torch.arange(len(p))[None]
        slots = quill_mla.slots_from_positions(local, table[b : b + 1], PAGE)[0]
        quill_mla.write_kv_cache(latent[b][p], rope[b][p], kcache, slots)
    return kcache, table, torch.tensor(counts, dtype=torch.int32)


def attend(q, kcache, table, seqlens, **shard) -> tuple[torch.Tensor, torch.Tensor]:
    rows = q.shape[1] * q.shape[2]
    metadata, num_splits = quill_mla.get_mla_metadata(seqlens, rows, 1)
    return quill_mla.mha_fwd_kvcache_mla(
        q, kcache, None, DV, seqlens, table, SCALE, True, metadata, num_splits, **shard
    )


def run_case(case: Case, rank: int, world: int) -> str | None:
    """Runs one case on every rank; rank 0 returns a failure, or None."""
    generator = torch.Generator().manual_seed(7)
    latent = [torch.randn(n, 512, generator=generator).bfloat16() for n in LENGTHS]
    rope = [torch.randn(n, 64, generator=generator).bfloat16() for n in LENGTHS]
    q = torch.randn(len(LENGTHS), case.s_q, HEADS, D, generator=generator).bfloat16()
    lengths = torch.tensor(LENGTHS, dtype=torch.int32)

    positions = [shard_positions(n, rank, world, case.layout) for n in LENGTHS]
    kcache, table, seqlens = make_cache(positions, latent, rope, case.cache_format)
    if case.layout == "interleaved":
        stride, first = world, torch.full((len(LENGTHS),), rank, dtype=torch.int32)
    else:
        stride = 1
        first = torch.tensor([int(p[0]) if len(p) else 0 for p in positions], dtype=torch.int32)
    out, lse = attend(
        q,
        kcache,
        table,
        seqlens,
        seqlens_k_global=lengths,
        kv_shard_stride=stride,
        kv_shard_offset=first,
    )

    # Every rank's partial results (gloo moves float32; bf16 -> float32 -> bf16
    # is exact).
    outs = [torch.empty(out.shape, dtype=torch.float32) for _ in range(world)]
    lses = [torch.empty(lse.shape, dtype=torch.float32) for _ in range(world)]
    dist.all_gather(outs, out.float())
    dist.all_gather(lses, lse.contiguous())
    outs = [o.bfloat16() for o in outs]
    # This rank's own lse as the attention returned it (a transposed view).
    outs[rank], lses[rank] = out, lse
    merged_out, merged_lse = quill_mla.merge_attention_states(outs, lses)
    if rank != 0:
        return None

    whole = [torch.arange(n) for n in LENGTHS]
    kcache, table, seqlens = make_cache(whole, latent, rope, case.cache_format)
    want_out, want_lse = attend(q, kcache, table, seqlens)
    empty = want_lse == math.inf
    if not torch.equal(merged_lse == math.inf, empty):
        return f"{case}: rows with no key differ"
    # Both sides round probabilities to bf16 before the value products, and
    # each partial output, the merge and the whole call round their outputs
    # to bf16 once: a few units of 2^-9 of the values' magnitude.
    values = max(v.abs().max().item() for v in latent)
    out_error = (merged_out.float() - want_out.float()).abs().max().item()
    lse_error = (merged_lse[~empty] - want_lse[~empty]).abs().max().item()
    print(f"[rank 0] {case}: output error {out_error:.3g}, lse error {lse_error:.3g}", flush=True)
    if out_error > 4 * 2.0**-9 * values:
        return f"{case}: output error {out_error} beyond {4 * 2.0**-9 * values}"
    if lse_error > 1e-4:
        return f"{case}: lse error {lse_error}"
    return None


def run(rank: int, world: int, port: int, report: str) -> None:
    """A rank's process: the cases one after another."""
    torch.set_num_threads(1)
    os.environ["GLOO_SOCKET_IFNAME"] = "lo"
    # Several ranks share the machine's cores: one worker thread each.
    quill_mla.emulator.set_scheduling(worker_threads=1)
    quill_mla.emulator.set_device(multiprocessor_count=MULTIPROCESSORS)
    dist.init_process_group(
        "gloo", init_method=f"tcp://127.0.0.1:{port}", rank=rank, world_size=world
    )
    try:
        with torch.inference_mode():
            failures = [f for f in (run_case(case, rank, world) for case in CASES) if f]
    finally:
        dist.destroy_process_group()
    if rank == 0:
        with open(report, "w") as file:
            file.write("\n".join(failures))
