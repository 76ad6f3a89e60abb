#!/usr/bin/env python3
"""Sparse decode benchmark: time and memory bandwidth of one step of
`mha_fwd_sparse_kvcache_mla` per shape (batch 16 and 64; 1 and 2 query
tokens; 16 to 128 query heads on one key head; top-k 2048; bf16 and grouped
fp8 caches), each query token's indices drawn at random from the whole cache
(no page locality, as an indexer's picks).

Bytes are counted from the format (the gathered rows at the format's bytes
per token, the query, the output, the lse and the indices), once each.
Every shape is warmed up, then timed `--repeats` times (CUDA events on a
GPU); the table gives the median and the spread, and goes to sparse_grid.json
in `--out-dir`. Without a GPU a reduced grid runs on the emulated device:
its times are CPU times of the emulation and say nothing about the hardware.
"""

from __future__ import annotations

import argparse
import itertools
import json
import statistics
from pathlib import Path

import torch
from decode_grid import CACHE_FORMATS, DV, D, time_calls

import quill_mla

TOPK = 2048
PAGE = 64


def make_inputs(batch, s_q, heads, topk, cache_format, device):
    """A cache of twice the selected tokens, random bf16 queries and keys (in
    the format's bytes), and random distinct slots per query token."""
    tokens = max(2 * topk, PAGE)
    pages = (tokens + PAGE - 1) // PAGE
    q = (torch.randn(batch, s_q, heads, D) * 0.5).bfloat16()
    if cache_format == "16-bit":
        kcache = torch.randn(pages, PAGE, D).bfloat16()
    else:
        kcache = torch.randint(
            0, 0x70, (pages, PAGE, CACHE_FORMATS[cache_format]), dtype=torch.uint8
        )
        scales = torch.full((pages, PAGE, 4), 0.01, dtype=torch.float32)
        kcache[..., DV : DV + 16] = scales.view(torch.uint8)
    indices = torch.stack([torch.randperm(pages * PAGE)[:topk] for _ in range(batch * s_q)]).to(
        torch.int32
    )
    return q.to(device), kcache.to(device), indices.view(batch, s_q, topk).to(device)


def traffic(batch, s_q, heads, topk, cache_format) -> int:
    rows = batch * s_q * topk * CACHE_FORMATS[cache_format]
    query = batch * s_q * heads * D * 2
    out = batch * s_q * heads * DV * 2 + batch * s_q * heads * 4
    return rows + query + out + batch * s_q * topk * 4


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=20)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--out-dir", type=Path, default=Path("sparse_grid_results"))
    args = parser.parse_args()
    on_gpu = torch.cuda.is_available() and quill_mla.cuda_ops is not None
    device = torch.device("cuda" if on_gpu else "cpu")
    if on_gpu:
        grid = itertools.product((16, 64), (1, 2), (16, 64, 128), CACHE_FORMATS)
        topk = TOPK
    else:
        grid = itertools.product((2,), (1,), (16, 128), CACHE_FORMATS)
        topk = 256
        args.repeats = min(args.repeats, 3)
    results = []
    print(
        f"{'batch':>5} {'s_q':>3} {'heads':>5} {'format':>12} {'us':>9} "
        f"{'min..max':>17} {'GB/s':>8}"
    )
    for batch, s_q, heads, cache_format in grid:
        if cache_format == "fp8-flat":
            continue  # not a sparse cache format
        q, kcache, indices = make_inputs(batch, s_q, heads, topk, cache_format, device)

        def step(q=q, kcache=kcache, indices=indices):
            quill_mla.mha_fwd_sparse_kvcache_mla(q, kcache, indices, 192**-0.5)

        with torch.inference_mode():
            seconds = time_calls(step, on_gpu, args.warmup, args.repeats)
        median = statistics.median(seconds)
        nbytes = traffic(batch, s_q, heads, topk, cache_format)
        row = {
            "batch": batch, "s_q": s_q, "heads": heads, "topk": topk,
            "cache_format": cache_format, "median_s": median, "min_s": min(seconds),
            "max_s": max(seconds), "bytes": nbytes, "gb_per_s": nbytes / median / 1e9,
            "device": "gpu" if on_gpu else "emulated",
        }  # fmt: skip
        results.append(row)
        print(
            f"{batch:>5} {s_q:>3} {heads:>5} {cache_format:>12} {median * 1e6:>9.1f} "
            f"{min(seconds) * 1e6:>8.1f}..{max(seconds) * 1e6:<8.1f} {row['gb_per_s']:>8.1f}",
        )
    args.out_dir.mkdir(parents=True, exist_ok=True)
    (args.out_dir / "sparse_grid.json").write_text(json.dumps(results, indent=1))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
