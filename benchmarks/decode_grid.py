#!/usr/bin/env python3
"""Decode-grid benchmark: time, memory bandwidth and TFLOPS of one decode step
of `mha_fwd_kvcache_mla` per shape (batch 64 and 128; cache lengths 1k to
32k; 16 to 128 query heads on one key head; 1 and 2 query tokens), beside the
same attention in plain PyTorch (pages gathered through the block table,
then `scaled_dot_product_attention`).

Every shape is warmed up, then timed `--repeats` times (CUDA events on a GPU);
the tables give the median and the spread (min and max). Results go to
decode_grid.csv and decode_grid.json, with plots of the bandwidth against the
cache length per batch size (with the HBM roofline) and of the TFLOPS against
the query tokens (with the tensor-core roofline), each row with its share of
the roofline. Progress goes to stderr.

Without a GPU it runs a reduced grid on the emulated device: its times are CPU
times of the emulation, say nothing about the hardware and get no roofline.
"""

from __future__ import annotations

import argparse
import csv
import importlib.metadata
import itertools
import json
import math
import platform
import statistics
import sys
import time
from dataclasses import asdict, dataclass
from pathlib import Path

import torch

import quill_mla

D, DV, PAGE = 576, 512, 64
# Bytes of one cached token per key-cache format: 576 channels of 2 bytes,
# 576 e4m3 codes (flat, one k_scale), or the grouped row (512 codes, four
# float32 scales, 64 bf16 rotary channels).
CACHE_FORMATS = {"16-bit": 2 * D, "fp8-flat": D, "fp8-grouped": 656}

# Peak HBM bandwidth (GB/s) and dense bf16/fp16 tensor-core rate (TFLOPS) of
# the datasheets, by a name fragment of torch.cuda.get_device_name().
PEAKS = {
    "H100 SXM": (3350.0, 989.4),
    "H100 80GB HBM3": (3350.0, 989.4),
    "H100 NVL": (3900.0, 835.5),
    "H100 PCIe": (2000.0, 756.5),
    "H800": (3350.0, 989.4),
    "H200": (4800.0, 989.4),
    "H20": (4000.0, 148.0),
}


@dataclass
class Row:
    implementation: str
    cache_format: str
    batch: int
    cache_len: int
    heads: int
    s_q: int
    median_ms: float
    min_ms: float
    max_ms: float
    gbps: float
    tflops: float
    bandwidth_roofline_pct: float | None
    compute_roofline_pct: float | None


def shape_grid(full: bool):
    if full:
        return list(
            itertools.product(
                [64, 128], [1024, 2048, 4096, 8192, 16384, 32768], [16, 32, 64, 128], [1, 2]
            )
        )
    # Emulated device: CPU time grows with the work, so a few small shapes.
    return list(itertools.product([1, 2], [256, 1024, 4096], [16], [1, 2]))


def quantise(keys: torch.Tensor, cache_format: str):
    """The cache in `cache_format` and its k_scale (flat fp8 only)."""
    if cache_format == "fp8-flat":
        k_scale = keys.abs().amax().float() / 448
        return (keys / k_scale).to(torch.float8_e4m3fn), k_scale.reshape(1)
    latent = keys[..., :DV].float().unflatten(-1, (4, 128))
    scales = latent.abs().amax(-1).clamp_min(1e-30) / 448
    codes = (latent / scales[..., None]).to(torch.float8_e4m3fn).view(torch.uint8).flatten(-2)
    scale_bytes = scales.contiguous().view(torch.uint8)
    rope = keys[..., DV:].bfloat16().contiguous().view(torch.uint8)
    return torch.cat([codes, scale_bytes, rope], dim=-1), None


def make_inputs(batch, cache_len, heads, s_q, device, dtype, cache_format="16-bit"):
    gen = torch.Generator().manual_seed(batch * 7 + cache_len + heads + s_q)
    blocks = math.ceil(cache_len / PAGE)
    kcache = torch.randn(batch * blocks, PAGE, 1, D, generator=gen).to(dtype)
    k_scale = None
    if cache_format != "16-bit":
        kcache, k_scale = quantise(kcache, cache_format)
        k_scale = None if k_scale is None else k_scale.to(device)
    table = torch.randperm(batch * blocks, generator=gen).to(torch.int32).view(batch, blocks)
    seqlens = torch.full((batch,), cache_len, dtype=torch.int32)
    q = torch.randn(batch, s_q, heads, D, generator=gen).to(dtype).to(device)
    return q, kcache.to(device), table.to(device), seqlens.to(device), k_scale


def quill_step(q, kcache, table, seqlens, k_scale, causal):
    heads, s_q = q.shape[2], q.shape[1]
    metadata, num_splits = quill_mla.get_mla_metadata(seqlens, s_q * heads, 1)

    def step():
        return quill_mla.mha_fwd_kvcache_mla(
            q, kcache, None, DV, seqlens, table, D**-0.5, causal, metadata, num_splits,
            k_scale=k_scale,
        )  # fmt: skip

    return step


def pytorch_step(q, kcache, table, seqlens, k_scale, causal):
    """What a user would write without this library: gather the pages of
    every sequence, then one scaled_dot_product_attention."""
    batch, s_q, heads, _ = q.shape
    n = int(seqlens.max())
    mask = None
    if causal:
        # Query position i sees tokens up to n - s_q + i (bottom-right aligned).
        rows = torch.arange(s_q, device=q.device)[:, None]
        mask = torch.arange(n, device=q.device)[None, :] <= n - s_q + rows

    def step():
        keys = kcache[table.long()].reshape(batch, -1, D)[:, :n]  # [b, n, 576]
        k = keys[:, None].expand(batch, heads, n, D)
        out = torch.nn.functional.scaled_dot_product_attention(
            q.transpose(1, 2), k, k[..., :DV], attn_mask=mask, scale=D**-0.5
        )
        return out.transpose(1, 2)

    return step


def time_calls(step, on_gpu: bool, warmup: int, repeats: int) -> list[float]:
    for _ in range(warmup):
        step()
    seconds = []
    if on_gpu:
        torch.cuda.synchronize()
        for _ in range(repeats):
            start, stop = (torch.cuda.Event(enable_timing=True) for _ in range(2))
            start.record()
            step()
            stop.record()
            stop.synchronize()
            seconds.append(start.elapsed_time(stop) / 1e3)
    else:
        for _ in range(repeats):
            t0 = time.perf_counter()
            step()
            seconds.append(time.perf_counter() - t0)
    return seconds


def traffic(batch, cache_len, heads, s_q, cache_format="16-bit"):
    """Bytes that must cross HBM once (the cache pages of every sequence in
    the format's bytes per token, the query, the output and its log-sum-exp)
    and the FLOPs of both products."""
    bytes_moved = (
        batch * cache_len * CACHE_FORMATS[cache_format]
        + 2 * batch * s_q * heads * (D + DV)
        + 4 * batch * s_q * heads
    )
    flops = 2 * batch * s_q * heads * cache_len * (D + DV)
    return bytes_moved, flops


def peaks(args, on_gpu: bool):
    if not on_gpu:
        return None, None
    if args.peak_bandwidth and args.peak_tflops:
        return args.peak_bandwidth, args.peak_tflops
    name = torch.cuda.get_device_name()
    for fragment, (bandwidth, tflops) in PEAKS.items():
        if fragment in name:
            return args.peak_bandwidth or bandwidth, args.peak_tflops or tflops
    return args.peak_bandwidth, args.peak_tflops


def pct(value, peak):
    return None if not peak else 100.0 * value / peak


def plot(rows: list[Row], out_dir: Path, bandwidth_peak, tflops_peak, title: str) -> list[Path]:
    import matplotlib  # noqa: PLC0415

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt  # noqa: PLC0415

    written = []
    fig, ax = plt.subplots(figsize=(8, 5))
    for (impl, batch), group in itertools.groupby(
        sorted(rows, key=lambda r: (r.implementation, r.batch, r.cache_len)),
        key=lambda r: (r.implementation, r.batch),
    ):
        group = list(group)
        # The largest head count and one query token: the bandwidth-bound case.
        heads = max(r.heads for r in group)
        points = [r for r in group if r.heads == heads and r.s_q == 1]
        ax.plot(
            [r.cache_len for r in points],
            [r.gbps for r in points],
            marker="o",
            label=f"{impl}, batch {batch}, {heads} heads",
        )
    if bandwidth_peak:
        ax.axhline(
            bandwidth_peak, color="k", linestyle="--", label=f"HBM {bandwidth_peak:.0f} GB/s"
        )
    ax.set(xscale="log", xlabel="cache length (tokens)", ylabel="GB/s", title=title)
    ax.legend(fontsize=7)
    written.append(out_dir / "decode_grid_bandwidth.png")
    fig.savefig(written[-1], dpi=120)
    plt.close(fig)

    fig, ax = plt.subplots(figsize=(8, 5))
    for (impl, heads), group in itertools.groupby(
        sorted(rows, key=lambda r: (r.implementation, r.heads, r.s_q)),
        key=lambda r: (r.implementation, r.heads),
    ):
        group = list(group)
        batch, cache_len = max(r.batch for r in group), max(r.cache_len for r in group)
        points = [r for r in group if r.batch == batch and r.cache_len == cache_len]
        ax.plot(
            [r.s_q for r in points],
            [r.tflops for r in points],
            marker="o",
            label=f"{impl}, {heads} heads, batch {batch}, {cache_len} tokens",
        )
    if tflops_peak:
        ax.axhline(
            tflops_peak, color="k", linestyle="--", label=f"tensor cores {tflops_peak} TFLOPS"
        )
    ax.set(xlabel="query tokens per sequence", ylabel="TFLOPS", title=title)
    ax.legend(fontsize=7)
    written.append(out_dir / "decode_grid_tflops.png")
    fig.savefig(written[-1], dpi=120)
    plt.close(fig)
    return written


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--warmup", type=int, default=None, help="untimed calls per shape")
    parser.add_argument("--repeats", type=int, default=None, help="timed calls per shape")
    parser.add_argument("--dtype", choices=["bf16", "fp16"], default="bf16")
    parser.add_argument(
        "--formats",
        nargs="+",
        choices=list(CACHE_FORMATS),
        default=list(CACHE_FORMATS),
        help="key-cache formats (the grouped one needs --dtype bf16)",
    )
    parser.add_argument("--out-dir", type=Path, default=Path("decode_grid_results"))
    parser.add_argument("--peak-bandwidth", type=float, help="GB/s, for a GPU not in the table")
    parser.add_argument("--peak-tflops", type=float, help="dense TFLOPS, likewise")
    parser.add_argument("--no-baseline", action="store_true", help="skip the PyTorch baseline")
    args = parser.parse_args()

    on_gpu = quill_mla.cuda_ops is not None and torch.cuda.is_available()
    device = torch.device("cuda" if on_gpu else "cpu")
    dtype = torch.bfloat16 if args.dtype == "bf16" else torch.float16
    warmup = args.warmup if args.warmup is not None else (10 if on_gpu else 1)
    repeats = args.repeats if args.repeats is not None else (50 if on_gpu else 3)
    bandwidth_peak, tflops_peak = peaks(args, on_gpu)
    if on_gpu:
        where = torch.cuda.get_device_name()
        note = "GPU times (CUDA events)"
    else:
        em = quill_mla.emulator.device()
        where = (
            f"emulated Hopper ({em.multiprocessor_count} SMs) on {platform.processor() or 'CPU'}"
        )
        note = "CPU TIMES of the emulated device: no statement about GPU speed, no roofline"
    versions = {
        "quill_mla": importlib.metadata.version("quill-mla"),
        "torch": torch.__version__,
        "cuda": torch.version.cuda,
        "python": platform.python_version(),
    }
    print(f"device: {where}")
    print(f"versions: {', '.join(f'{k} {v}' for k, v in versions.items())}")
    print(f"timing: {note}; {warmup} warm-up and {repeats} timed calls per shape, {args.dtype}")
    if on_gpu and not bandwidth_peak:
        print("no roofline: unknown device, pass --peak-bandwidth and --peak-tflops")

    implementations = [("quill_mla", quill_step)]
    if on_gpu and not args.no_baseline:
        implementations.append(("pytorch sdpa", pytorch_step))
    formats = [f for f in args.formats if f != "fp8-grouped" or dtype == torch.bfloat16]
    grid = [(*shape, f) for shape in shape_grid(on_gpu) for f in formats]
    rows: list[Row] = []
    for index, (batch, cache_len, heads, s_q, cache_format) in enumerate(grid, 1):
        inputs = make_inputs(batch, cache_len, heads, s_q, device, dtype, cache_format)
        bytes_moved, flops = traffic(batch, cache_len, heads, s_q, cache_format)
        for name, make_step in implementations:
            if name != "quill_mla" and cache_format != "16-bit":
                continue  # the baseline reads a 16-bit cache
            if cache_format != "16-bit":
                name = f"{name} {cache_format}"
            print(
                f"[{index}/{len(grid)}] {name}: batch {batch}, cache {cache_len}, "
                f"heads {heads}, s_q {s_q}",
                file=sys.stderr,
                flush=True,
            )
            try:
                seconds = time_calls(make_step(*inputs, s_q > 1), on_gpu, warmup, repeats)
            except torch.OutOfMemoryError:
                print(f"  {name}: out of memory, skipped", file=sys.stderr)
                torch.cuda.empty_cache()
                continue
            median = statistics.median(seconds)
            gbps, tflops = bytes_moved / median / 1e9, flops / median / 1e12
            rows.append(
                Row(name, cache_format, batch, cache_len, heads, s_q, median * 1e3,
                    min(seconds) * 1e3, max(seconds) * 1e3, gbps, tflops, pct(gbps, bandwidth_peak),
                    pct(tflops, tflops_peak))
            )  # fmt: skip

    header = (
        f"{'implementation':22} {'batch':>5} {'cache':>6} {'heads':>5} {'s_q':>3} "
        f"{'median ms':>10} {'min ms':>9} {'max ms':>9} {'GB/s':>8} {'%HBM':>6} "
        f"{'TFLOPS':>7} {'%TC':>6}"
    )
    print(header)
    for r in rows:
        bw = (
            f"{r.bandwidth_roofline_pct:6.1f}" if r.bandwidth_roofline_pct is not None else "     -"
        )
        tc = f"{r.compute_roofline_pct:6.1f}" if r.compute_roofline_pct is not None else "     -"
        print(
            f"{r.implementation:22} {r.batch:5} {r.cache_len:6} {r.heads:5} {r.s_q:3} "
            f"{r.median_ms:10.3f} {r.min_ms:9.3f} {r.max_ms:9.3f} {r.gbps:8.3g} {bw} "
            f"{r.tflops:7.3g} {tc}"
        )

    args.out_dir.mkdir(parents=True, exist_ok=True)
    csv_path, json_path = args.out_dir / "decode_grid.csv", args.out_dir / "decode_grid.json"
    with csv_path.open("w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(asdict(rows[0]))) if rows else None
        if writer:
            writer.writeheader()
            writer.writerows(asdict(r) for r in rows)
    meta = {
        "device": where,
        "timing": note,
        "cpu_times": not on_gpu,
        "versions": versions,
        "dtype": args.dtype,
        "warmup": warmup,
        "repeats": repeats,
        "peak_bandwidth_gbps": bandwidth_peak,
        "peak_tflops": tflops_peak,
    }
    json_path.write_text(json.dumps({**meta, "rows": [asdict(r) for r in rows]}, indent=1) + "\n")
    title = where if on_gpu else f"{where}: CPU times"
    plots = plot(rows, args.out_dir, bandwidth_peak, tflops_peak, title) if rows else []
    for path in [csv_path, json_path, *plots]:
        print(f"wrote {path}")


if __name__ == "__main__":
    main()
