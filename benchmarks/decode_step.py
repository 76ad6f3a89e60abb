#!/usr/bin/env python3
"""Main job: one decode step of MLA attention over a paged cache.

Eight sequences of mixed cache lengths (up to 4096 tokens), 128 query heads on
one key head, one new token each, bf16: the schedule and the attention run on
the GPU when there is one and on the emulated Hopper device otherwise, and the
result is checked against a float64 reference.
"""

from __future__ import annotations

import argparse
import math
import time

import torch

import quill_mla

D, DV, PAGE = 576, 512, 64


def reference(q, kcache, block_table, lengths, scale):
    """Float64 attention of each sequence's queries over its gathered cache."""
    outs, lses = [], []
    for i, n in enumerate(lengths):
        pages = block_table[i, : math.ceil(n / PAGE)].long()
        keys = kcache[pages].double().reshape(-1, D)[:n]  # one key head
        scores = q[i, 0].double() @ keys.T * scale  # [heads, n]
        lse = torch.logsumexp(scores, dim=-1)
        outs.append(torch.softmax(scores, dim=-1) @ keys[:, :DV])
        lses.append(lse)
    return torch.stack(outs)[:, None], torch.stack(lses)[:, :, None]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--dtype", choices=["bf16", "fp16"], default="bf16")
    args = parser.parse_args()

    on_gpu = quill_mla.cuda_ops is not None and torch.cuda.is_available()
    device = torch.device("cuda" if on_gpu else "cpu")
    dtype = torch.bfloat16 if args.dtype == "bf16" else torch.float16
    gen = torch.Generator().manual_seed(args.seed)
    lengths = [4096, 17, 1000, 64, 2500, 1, 3333, 640]
    heads = 128
    blocks = [math.ceil(n / PAGE) for n in lengths]
    pages = torch.randperm(sum(blocks), generator=gen).to(torch.int32)
    block_table = torch.zeros(len(lengths), max(blocks), dtype=torch.int32)
    start = 0
    for i, nb in enumerate(blocks):
        block_table[i, :nb] = pages[start : start + nb]
        start += nb
    kcache = torch.randn(sum(blocks), PAGE, 1, D, generator=gen).to(dtype)
    q = torch.randn(len(lengths), 1, heads, D, generator=gen).to(dtype)
    scale = 1 / math.sqrt(D)

    dq, dk = q.to(device), kcache.to(device)
    seqlens = torch.tensor(lengths, dtype=torch.int32, device=device)
    table = block_table.to(device)
    t0 = time.perf_counter()
    metadata, num_splits = quill_mla.get_mla_metadata(seqlens, heads, 1)
    out, lse = quill_mla.mha_fwd_kvcache_mla(
        dq, dk, dk[..., :DV], DV, seqlens, table, scale, False, metadata, num_splits
    )
    if on_gpu:
        torch.cuda.synchronize()
    elapsed = time.perf_counter() - t0

    want_out, want_lse = reference(q, kcache, block_table, lengths, scale)
    out_err = (out.cpu().double() - want_out).abs().max().item()
    lse_err = (lse.cpu().double() - want_lse).abs().max().item()
    where = (
        torch.cuda.get_device_name()
        if on_gpu
        else f"emulated Hopper ({quill_mla.emulator.device().multiprocessor_count} SMs, on the CPU)"
    )
    rows = metadata[:, :5].cpu().tolist()
    splits = num_splits.cpu().tolist()
    print(f"device: {where}")
    print(
        f"decode step: {len(lengths)} sequences {lengths}, {heads} query heads, "
        f"1 key head, {args.dtype}"
    )
    print(
        f"schedule: {len(rows)} partitions; splits per sequence "
        f"{[b - a for a, b in zip(splits, splits[1:], strict=False)]}"
    )
    used = [r for r in rows if r[0] < len(lengths)]
    print(f"{'part':>4} {'first seq':>9} {'token':>6} {'last seq':>8} {'end':>6} {'split':>5}")
    for p, r in enumerate(used):
        print(f"{p:4} {r[0]:9} {r[1]:6} {r[2]:8} {r[3]:6} {r[4]:5}")
    print(f"({len(rows) - len(used)} empty partitions)")
    print(f"max |error| vs float64: output {out_err:.2e}, log-sum-exp {lse_err:.2e}")
    print(f"time: {elapsed * 1e3:.1f} ms" + ("" if on_gpu else " (CPU time of the emulation)"))
    bound = 4 * (2.0**-9 if dtype == torch.bfloat16 else 2.0**-12) * kcache.abs().max().item()
    if out_err > bound or lse_err > 1e-3:
        raise SystemExit(f"error above the rounding bound {bound:.2e}")


if __name__ == "__main__":
    main()
