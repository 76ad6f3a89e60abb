#!/usr/bin/env python3
"""The Python half of scripts/run_gpu_checks.sh: decode shapes to run under
compute-sanitizer, the cross-check of two devices on identical inputs, and
the table of the predictions in docs/performance.md beside the measured
figures of the decode-grid benchmark.

    gpu_checks.py shapes                   names of the sanitizer's shapes
    gpu_checks.py run-shape NAME           one decode step of a shape on CUDA
    gpu_checks.py sanitizer-commands       the compute-sanitizer command lines
    gpu_checks.py cross-check [--quick]    CUDA against the emulated device, or
                                           without a GPU the emulated device
                                           against itself in another thread order
    gpu_checks.py predictions [--grid F]   predicted against measured figures
    gpu_checks.py schedule                 the schedule get_mla_metadata builds
                                           for the predicted shapes (emulated
                                           device with 132 multiprocessors)
"""

from __future__ import annotations

import argparse
import json
import math
import re
import sys
from dataclasses import dataclass
from pathlib import Path

import torch

import quill_mla

REPO = Path(__file__).resolve().parents[1]
PERFORMANCE = REPO / "docs" / "performance.md"
D, DV, PAGE = 576, 512, 64
SANITIZER_TOOLS = ("memcheck", "racecheck", "synccheck", "initcheck")
# The thread order of the second emulated run (any nonzero seed shuffles).
SHUFFLED = 0x2545F491
# Rounding to T as in the float64 reference tests: P and the output are
# rounded once each.
UNIT_ROUNDOFF = {torch.bfloat16: 2.0**-9, torch.float16: 2.0**-12}


@dataclass(frozen=True)
class Shape:
    name: str
    lengths: tuple[int, ...]
    heads: int
    s_q: int = 1
    causal: bool = False

    def quick(self) -> Shape:
        """The same kind of shape, small enough for the emulated device."""
        lengths = tuple(min(n, 300) for n in self.lengths[:3])
        return Shape(self.name, lengths, min(self.heads, 64), self.s_q, self.causal)


SHAPES = [
    Shape("whole", (256,) * 66, 128),
    Shape("split", (4096, 100), 128),
    Shape("empty-sequences", (0, 700, 0), 16),
    Shape("causal", (1000, 333), 16, s_q=2, causal=True),
    Shape("heads-16", (2048,) * 8, 16),
    Shape("heads-128", (2048,) * 8, 128),
]


def inputs(shape: Shape, dtype=torch.bfloat16, seed: int = 0):
    """Queries, a paged cache (pages shuffled over the sequences) and the
    block table, on the CPU."""
    gen = torch.Generator().manual_seed(seed)
    blocks = [max(math.ceil(n / PAGE), 1) for n in shape.lengths]
    pages = sum(blocks)
    order = torch.randperm(pages, generator=gen).to(torch.int32)
    table = torch.zeros(len(blocks), max(blocks), dtype=torch.int32)
    used = 0
    for i, nb in enumerate(blocks):
        table[i, :nb] = order[used : used + nb]
        used += nb
    kcache = torch.randn(pages, PAGE, 1, D, generator=gen).to(dtype)
    q = torch.randn(len(blocks), shape.s_q, shape.heads, D, generator=gen).to(dtype)
    return q, kcache, table, torch.tensor(shape.lengths, dtype=torch.int32)


def decode_step(shape: Shape, device: str, dtype=torch.bfloat16):
    """Output and log-sum-exp of one decode step (schedule included), on
    the CPU."""
    q, kcache, table, seqlens = (t.to(device) for t in inputs(shape, dtype))
    metadata, num_splits = quill_mla.get_mla_metadata(seqlens, shape.s_q * shape.heads, 1)
    out, lse = quill_mla.mha_fwd_kvcache_mla(
        q, kcache, kcache[..., :DV], DV, seqlens, table, D**-0.5, shape.causal, metadata, num_splits
    )
    return out.cpu(), lse.cpu()


def reference(shape: Shape, dtype=torch.bfloat16):
    """Attention in float64."""
    q, kcache, table, seqlens = inputs(shape, dtype)
    b = len(shape.lengths)
    out = torch.zeros(b, shape.s_q, shape.heads, DV, dtype=torch.float64)
    for i, n in enumerate(shape.lengths):
        if n == 0:
            continue
        keys = kcache[table[i, : math.ceil(n / PAGE)].long()].reshape(-1, D)[:n].double()
        scores = torch.einsum("shd,nd->shn", q[i].double(), keys) * D**-0.5
        if shape.causal:
            visible = torch.arange(n)[None, :] <= (n - shape.s_q + torch.arange(shape.s_q))[:, None]
            scores = scores.masked_fill(~visible[:, None, :], -math.inf)
        out[i] = torch.einsum("shn,nd->shd", torch.softmax(scores, dim=-1), keys[:, :DV])
    v_max = kcache[..., :DV].abs().max().item()
    return out, v_max


def cross_check(quick: bool) -> float:
    """The largest output difference between the two devices over every
    shape, each also held to the float64 reference's tolerance; raises when
    a result is out of tolerance."""
    on_gpu = torch.cuda.is_available() and quill_mla.cuda_ops is not None
    shapes = [s.quick() for s in SHAPES] if quick else SHAPES
    largest = 0.0
    for shape in shapes:
        if on_gpu:
            a = decode_step(shape, "cuda")
            b = decode_step(shape, "cpu")
            names = "CUDA", "emulated"
        else:
            quill_mla.emulator.set_scheduling(seed=0)
            a = decode_step(shape, "cpu")
            quill_mla.emulator.set_scheduling(seed=SHUFFLED)
            b = decode_step(shape, "cpu")
            quill_mla.emulator.set_scheduling()
            names = "emulated", f"emulated (thread order {SHUFFLED:#x})"
        want, v_max = reference(shape)
        unit = UNIT_ROUNDOFF[torch.bfloat16]
        bound = 4 * unit * v_max + 2 * unit * want.abs()
        for name, (out, _) in zip(names, (a, b), strict=True):
            err = (out.double() - want).abs()
            if not (err <= bound).all():
                raise SystemExit(f"{shape.name}: {name} off the float64 reference by {err.max()}")
        diff = (a[0].double() - b[0].double()).abs().max().item()
        lse_diff = (a[1] - b[1]).abs().nan_to_num(0.0).max().item()
        largest = max(largest, diff)
        print(
            f"cross-check {shape.name:16} {names[0]} vs {names[1]}: largest output difference "
            f"{diff:.3g} (allowed: twice {bound.max().item():.3g}), lse {lse_diff:.3g}"
        )
    print(f"cross-check: largest difference {largest:.3g}, both within the reference tolerance")
    return largest


def sanitizer_commands(python: str) -> list[str]:
    script = Path(__file__).resolve()
    main_job = REPO / "benchmarks" / "decode_step.py"
    lines = []
    for tool in SANITIZER_TOOLS:
        base = f"compute-sanitizer --tool {tool} --error-exitcode 1"
        lines.append(f"{base} {python} {main_job}")
        lines += [f"{base} {python} {script} run-shape {s.name}" for s in SHAPES]
    return lines


PREDICTION = re.compile(
    r"^\|\s*(?P<batch>\d+) × (?P<len>\d+) × (?P<heads>\d+) × (?P<sq>\d+)\s*\|"
    r"\s*(?P<clock>[\d.]+) GHz\s*\|\s*(?P<us>[\d.]+)\s*\|\s*(?P<tbs>[\d.]+)\s*\|\s*(?P<tf>[\d.]+)"
)


def predictions(text: str) -> list[dict]:
    """The rows of the prediction table of docs/performance.md."""
    return [m.groupdict() for line in text.splitlines() if (m := PREDICTION.match(line))]


def print_predictions(grid: Path | None) -> None:
    measured = {}
    if grid is not None and grid.is_file():
        for row in json.loads(grid.read_text())["rows"]:
            if row["implementation"] == "quill_mla":
                key = (row["batch"], row["cache_len"], row["heads"], row["s_q"])
                measured[key] = row
    rows = predictions(PERFORMANCE.read_text())
    if not rows:
        raise SystemExit(f"no prediction table in {PERFORMANCE}")
    print(
        f"{'shape (b × len × heads × s_q)':30} {'clock':>9} {'µs':>14} {'TB/s':>14} {'TFLOPS':>14}"
    )
    print(f"{'':30} {'':>9} {'pred / meas':>14} {'pred / meas':>14} {'pred / meas':>14}")
    for p in rows:
        key = (int(p["batch"]), int(p["len"]), int(p["heads"]), int(p["sq"]))
        m = measured.get(key)
        got = (
            (f"{m['median_ms'] * 1e3:.0f}", f"{m['gbps'] / 1e3:.2f}", f"{m['tflops']:.0f}")
            if m
            else ("-", "-", "-")
        )
        shape = " × ".join(map(str, key))
        print(
            f"{shape:30} {p['clock'] + ' GHz':>9} {p['us'] + ' / ' + got[0]:>14} "
            f"{p['tbs'] + ' / ' + got[1]:>14} {p['tf'] + ' / ' + got[2]:>14}"
        )
    if not measured:
        print("(no measurement: run the decode-grid benchmark on a GPU)")


# The shapes docs/performance.md predicts: batch, cache length, query heads
# per key head, query tokens.
PREDICTED_SHAPES = [
    (128, 4096, 128, 1),
    (128, 4096, 128, 2),
    (128, 4096, 64, 1),
    (128, 4096, 16, 1),
]


def print_schedule(multiprocessors: int = 132) -> None:
    """Partitions, pieces and splits of the schedule for each predicted
    shape, as the emulated device's get_mla_metadata builds it."""
    quill_mla.emulator.set_device(multiprocessor_count=multiprocessors)
    try:
        for batch, length, heads, s_q in PREDICTED_SHAPES:
            seqlens = torch.full((batch,), length, dtype=torch.int32)
            rows = heads * s_q
            metadata, num_splits = quill_mla.get_mla_metadata(seqlens, rows, 1)
            blocks = math.ceil(length / PAGE)
            m_blocks = math.ceil(rows / 64)
            pieces, key_blocks = [], []
            for first, first_token, last, last_end, *_ in metadata.tolist():
                if first > last:
                    pieces.append(0)
                    key_blocks.append(0)
                    continue
                pieces.append(last - first + 1)
                ends = [blocks] * (last - first + 1)
                starts = [0] * (last - first + 1)
                starts[0] = first_token // PAGE
                ends[-1] = math.ceil(last_end / PAGE)
                key_blocks.append(sum(e - b for b, e in zip(starts, ends, strict=True)))
            splits = (num_splits[1:] - num_splits[:-1]).tolist()
            busy = [k for k in key_blocks if k]
            print(
                f"{batch} x {length} x {heads} heads x s_q {s_q}: {len(pieces)} partitions "
                f"x {m_blocks} query blocks = {len(pieces) * m_blocks} blocks; "
                f"{len(busy)} busy, pieces per partition {min(p for p in pieces if p)}.."
                f"{max(pieces)}, key blocks per partition {min(busy)}..{max(busy)}; "
                f"{sum(1 for n in splits if n > 1)} split sequences"
            )
    finally:
        quill_mla.emulator.set_device()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("shapes")
    run_shape = sub.add_parser("run-shape")
    run_shape.add_argument("name", choices=[s.name for s in SHAPES])
    sub.add_parser("sanitizer-commands")
    check = sub.add_parser("cross-check")
    check.add_argument("--quick", action="store_true", help="small shapes (emulated device)")
    table = sub.add_parser("predictions")
    table.add_argument("--grid", type=Path, help="decode_grid.json of the benchmark")
    sub.add_parser("schedule")
    args = parser.parse_args()
    if args.command == "shapes":
        print("\n".join(s.name for s in SHAPES))
    elif args.command == "run-shape":
        shape = next(s for s in SHAPES if s.name == args.name)
        out, lse = decode_step(shape, "cuda")
        torch.cuda.synchronize()
        print(f"{shape.name}: output {tuple(out.shape)}, finite {bool(out.isfinite().all())}")
    elif args.command == "sanitizer-commands":
        print("\n".join(sanitizer_commands(sys.executable)))
    elif args.command == "cross-check":
        cross_check(args.quick)
    elif args.command == "schedule":
        print_schedule()
    else:
        print_predictions(args.grid)
    return 0


if __name__ == "__main__":
    sys.exit(main())
