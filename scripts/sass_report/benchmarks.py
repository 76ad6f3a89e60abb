"""The microbenchmarks of the model's unknowns (benchmarks/model_benchmarks.cu,
built by the CUDA flavour as quill_model_benchmarks): the report checks that
each kernel's SASS holds the instruction it measures; on a GPU
`python -m sass_report.benchmarks BUILD_DIR` (scripts/ on the path) runs
them and prints each figure beside the model's assumption."""

from __future__ import annotations

import argparse
import subprocess
import sys
from pathlib import Path

from . import model
from .sass import parse_functions

EXECUTABLE = "quill_model_benchmarks"
# Each kernel and the instruction it measures.
INSTRUCTIONS = {
    "f2fp_e4m3_kernel": "F2FP.F16.E4M3.UNPACK_B",
    "f2fp_bf16_kernel": "F2FP.BF16.F32.PACK_AB",
    "l2_round_trip_kernel": "LDG.E.128",
    "hgmma_chain_kernel": "HGMMA.64x64x16.F32.BF16",
    "hbm_stream_kernel": "LDG.E.128",
    "tile_landing_kernel": "UBLKCP.S.G",
    "l2_readers_kernel": "UBLKCP.S.G",
    "sustained_clock_kernel": "HGMMA.64x64x16.F32.BF16",
}
# The 16-bit key tile the landing benchmark moves: 64 rows of 1,152 bytes.
TILE_BYTES = 64 * 1152


def find_executable(build_dir: Path) -> Path | None:
    found = build_dir / "flavours" / "cuda" / EXECUTABLE
    return found if found.is_file() else None


def sass_problems(sass: str) -> list[str]:
    """Kernels missing from the disassembly, or without their instruction."""
    functions = parse_functions(sass)
    problems = []
    for kernel, opcode in INSTRUCTIONS.items():
        code = next((c for name, c in functions.items() if kernel in name), None)
        if code is None:
            problems.append(f"{EXECUTABLE}: no {kernel}")
        elif not any(i.opcode == opcode and i.issued for i in code):
            problems.append(f"{EXECUTABLE}: {kernel} holds no {opcode}")
    return problems


def beside_assumptions(figures: dict[str, float]) -> list[str]:
    """Each measured figure in the model's terms, next to the assumption."""

    def assumed(a: model.Assumption) -> str:
        return f"assumed {a.low:g} / {a.mid:g} / {a.high:g} {a.unit} ({a.name})"

    peak = 2 * 64 * 64 * 16 / model.TENSOR_FLOP_PER_CLOCK.value
    lines = []
    if "hgmma_chain_clocks" in figures:
        clocks = figures["hgmma_chain_clocks"]
        lines.append(
            f"chained HGMMA 64x64x16: {clocks:.1f} clocks each, {peak / clocks:.2f} x peak; "
            + assumed(model.HGMMA_RATE)
        )
    for name, what in (("f2fp_e4m3_clocks", "e4m3x2 -> f16x2"), ("f2fp_bf16_clocks", "-> bf16x2")):
        if name in figures:
            lines.append(
                f"F2FP {what}: {figures[name]:.2f} clocks per warp instruction and "
                f"sub-partition; " + assumed(model.F2FP_CLOCKS)
            )
    if "l2_round_trip" in figures:
        lines.append(
            f"16-byte load from L2, dependent: {figures['l2_round_trip']:.0f} clocks (with a "
            "step's address arithmetic); " + assumed(model.L2_ROUND_TRIP)
        )
    clock = figures.get("sustained_clock_hz", model.TABLE_CLOCK_HZ)
    if "sustained_clock_hz" in figures:
        lines.append(
            f"sustained clock with the tensor cores and HBM busy: {clock / 1e9:.3f} GHz; "
            "the model takes " + " / ".join(f"{c / 1e9:.2f}" for c in model.CLOCKS_HZ) + " GHz"
        )
    if "tile_landing_clocks" in figures:
        # The model's landing: the loaded latency, then the tile's bytes at
        # the per-SM ingest rate.
        predicted = [
            model.HBM_LATENCY.at(level) * 1e-9 * clock
            + TILE_BYTES / model.INGEST_BYTES_PER_CLOCK.at(level)
            for level in model.LEVELS
        ]
        lines.append(
            f"16-bit key tile (73,728 B in 64 bulk copies) with every multiprocessor streaming: "
            f"{figures['tile_landing_clocks']:.0f} clocks from the first copy to the completed "
            "wait; the model's latency + bytes / ingest: "
            + " / ".join(f"{p:.0f}" for p in predicted)
            + f" clocks at {clock / 1e9:.2f} GHz ("
            + f"{model.HBM_LATENCY.name}, {model.INGEST_BYTES_PER_CLOCK.name})"
        )
    if "row_landing_clocks" in figures:
        clocks = figures["row_landing_clocks"]
        lines.append(
            f"one 1,152-byte bulk copy alone, issue to landing: {clocks:.0f} clocks "
            f"({clocks / clock * 1e9:.0f} ns), the unloaded end of " + assumed(model.HBM_LATENCY)
        )
    for readers in (2, 4, 8):
        name = f"l2_{readers}_readers_bytes_per_s"
        if name in figures:
            lines.append(
                f"L2 to every multiprocessor, {readers} readers of each line: "
                f"{figures[name] / 1e12:.2f} TB/s; " + assumed(model.L2_TO_SM_BYTES_PER_S)
            )
    if "hbm_read_bytes_per_s" in figures:
        rate = figures["hbm_read_bytes_per_s"]
        lines.append(
            f"streaming reads from HBM: {rate / 1e12:.2f} TB/s, "
            f"{rate / model.HBM_BYTES_PER_S.value:.2f} x peak; " + assumed(model.HBM_EFFICIENCY)
        )
    return lines


def parse_figures(output: str) -> dict[str, float]:
    figures = {}
    for line in output.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0] == "figure":
            figures[parts[1]] = float(parts[2])
    return figures


def main() -> int:
    parser = argparse.ArgumentParser(prog="sass_report.benchmarks", description=__doc__)
    parser.add_argument("build_dir", type=Path, help="the build with the CUDA flavour")
    args = parser.parse_args()
    executable = find_executable(args.build_dir)
    if executable is None:
        raise SystemExit(f"no {EXECUTABLE} under {args.build_dir}/flavours/cuda")
    done = subprocess.run([str(executable)], capture_output=True, text=True)
    sys.stderr.write(done.stderr)
    for line in beside_assumptions(parse_figures(done.stdout)):
        print(f"model benchmark: {line}")
    return done.returncode


if __name__ == "__main__":
    sys.exit(main())
