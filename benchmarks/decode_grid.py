#!/usr/bin/env python3
"""Decode-grid benchmark: time, memory bandwidth and TFLOPS of one decode step
per shape (batch 64 and 128; cache lengths 1k to 32k; 16 to 128 query heads per
key head; 1 and 2 query tokens).

On a GPU it times the CUDA build with CUDA events. Without one it runs the
emulated device on a reduced grid, whose times are CPU times of the emulation
and say nothing about the hardware.
"""

from __future__ import annotations

import argparse
import itertools
import math
import time

import torch

import quill_mla

D, DV, PAGE = 576, 512, 64


def shape_grid(full: bool):
    if full:
        return itertools.product(
            [64, 128], [1024, 2048, 4096, 8192, 16384, 32768], [16, 32, 64, 128], [1, 2]
        )
    return [(2, 1024, 16, 1), (2, 1024, 128, 2)]


def bench(batch: int, cache_len: int, heads: int, s_q: int, device: torch.device, iters: int):
    dtype = torch.bfloat16
    blocks = math.ceil(cache_len / PAGE)
    kcache = torch.randn(batch * blocks, PAGE, 1, D, dtype=dtype, device=device)
    table = torch.randperm(batch * blocks, device=device).to(torch.int32).view(batch, blocks)
    seqlens = torch.full((batch,), cache_len, dtype=torch.int32, device=device)
    q = torch.randn(batch, s_q, heads, D, dtype=dtype, device=device)
    metadata, num_splits = quill_mla.get_mla_metadata(seqlens, s_q * heads, 1)

    def step():
        return quill_mla.mha_fwd_kvcache_mla(
            q, kcache, kcache[..., :DV], DV, seqlens, table, D**-0.5, s_q > 1, metadata, num_splits
        )

    step()
    if device.type == "cuda":
        torch.cuda.synchronize()
        start, stop = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
        start.record()
        for _ in range(iters):
            step()
        stop.record()
        torch.cuda.synchronize()
        seconds = start.elapsed_time(stop) / 1e3 / iters
    else:
        t0 = time.perf_counter()
        for _ in range(iters):
            step()
        seconds = (time.perf_counter() - t0) / iters
    bytes_moved = kcache.numel() * 2 + q.numel() * 2 + batch * s_q * heads * (DV * 2 + 4)
    flops = 2 * batch * s_q * heads * cache_len * (D + DV)
    return seconds, bytes_moved / seconds / 1e9, flops / seconds / 1e12


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--iters", type=int, default=20)
    args = parser.parse_args()
    on_gpu = quill_mla.cuda_ops is not None and torch.cuda.is_available()
    device = torch.device("cuda" if on_gpu else "cpu")
    if not on_gpu:
        print("No GPU: running a reduced grid on the emulated device (CPU times, not GPU times).")
    print(
        f"{'batch':>5} {'cache':>6} {'heads':>5} {'s_q':>3} "
        f"{'time ms':>9} {'GB/s':>8} {'TFLOPS':>7}"
    )
    for batch, cache_len, heads, s_q in shape_grid(on_gpu):
        seconds, gbps, tflops = bench(
            batch, cache_len, heads, s_q, device, args.iters if on_gpu else 1
        )
        print(
            f"{batch:5} {cache_len:6} {heads:5} {s_q:3} {seconds * 1e3:9.3f} {gbps:8.1f} "
            f"{tflops:7.2f}"
        )


if __name__ == "__main__":
    main()
