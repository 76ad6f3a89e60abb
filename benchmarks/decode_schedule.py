#!/usr/bin/env python3
"""Main job: the split-KV schedule of a realistic decode batch.

Computes the schedule of a batch of sequences with mixed cache lengths (128
query heads on one key head, one new token each) on the GPU when there is one
and on the emulated Hopper device otherwise, and prints it as a table.
"""

from __future__ import annotations

import argparse
import random
import time

import torch

import quill_mla

BLOCK = 64


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--batch", type=int, default=32, help="sequences in the batch")
    parser.add_argument("--max-len", type=int, default=8192, help="longest cache, in tokens")
    parser.add_argument("--heads", type=int, default=128, help="query heads per key head")
    parser.add_argument("--heads-k", type=int, default=1, help="key/value heads")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    on_gpu = quill_mla.cuda_ops is not None and torch.cuda.is_available()
    device = torch.device("cuda" if on_gpu else "cpu")
    rng = random.Random(args.seed)
    lengths = [
        rng.choice([0, rng.randint(1, 256), rng.randint(1, args.max_len)])
        for _ in range(args.batch)
    ]
    seqlens = torch.tensor(lengths, dtype=torch.int32, device=device)

    start = time.perf_counter()
    metadata, num_splits = quill_mla.get_mla_metadata(seqlens, args.heads, args.heads_k)
    if on_gpu:
        torch.cuda.synchronize()
    elapsed = time.perf_counter() - start

    where = (
        torch.cuda.get_device_name()
        if on_gpu
        else f"emulated Hopper, {quill_mla.emulator.device().multiprocessor_count} SMs"
    )
    rows = metadata[:, :5].cpu().tolist()
    splits = num_splits.cpu().tolist()
    print(f"device: {where}")
    print(
        f"batch: {args.batch} sequences, {sum(lengths)} cached tokens, "
        f"{args.heads} query heads per key head, {args.heads_k} key head(s)"
    )
    print(f"partitions: {len(rows)}, splits: {splits[-1]}, time: {elapsed * 1e3:.2f} ms\n")
    print(
        f"{'part':>4}  {'first seq':>9} {'token':>6}  {'last seq':>8} {'end':>6}  "
        f"{'split':>5}  {'blocks':>6}"
    )
    for p, (first, token, last, end, split) in enumerate(rows):
        if first >= args.batch:
            print(f"{p:4}  (empty)")
            continue
        blocks = sum(
            -(-(end if s == last else lengths[s]) // BLOCK) - (token // BLOCK if s == first else 0)
            for s in range(first, last + 1)
        )
        print(f"{p:4}  {first:9} {token:6}  {last:8} {end:6}  {split:5}  {blocks:6}")
    print(f"\n{'seq':>4} {'tokens':>7} {'splits':>6}")
    for s, n in enumerate(lengths):
        print(f"{s:4} {n:7} {splits[s + 1] - splits[s]:6}")


if __name__ == "__main__":
    main()
