#!/usr/bin/env python3
"""Runs the platform primitives' check kernels (tests/cuda/primitive_checks.cu)
on the GPU and on the emulated device and compares their results word for
word: e4m3 conversions, pair packing, named barriers, the zero-filling copy,
the proxy fence, the warp vote, transaction barriers with 1-D bulk copies
(a pipeline's results and test_wait's view of each phase), and tensor copies
(the swizzled bytes as they lie in shared memory, out-of-bounds fill, element
strides). The emulated device's primitives are held to
the hardware's definitions by the C++ tests; a difference here is a CUDA
primitive that does not do what its emulated twin does.

    primitive_checks.py BUILD_DIR                 compare both devices
    primitive_checks.py BUILD_DIR --emulated-only run the emulated checks alone
"""

from __future__ import annotations

import argparse
import subprocess
import sys
from pathlib import Path

EMULATED = Path("tests/cpp/quill_primitive_checks_emu")
CUDA = Path("flavours/cuda/quill_primitive_checks")


def results(binary: Path) -> dict[str, list[str]]:
    """Check name -> its words, from the binary's lines ("name: w0 w1 ...")."""
    done = subprocess.run([str(binary)], capture_output=True, text=True, timeout=300)
    lines = {}
    for line in done.stdout.splitlines():
        name, _, words = line.partition(":")
        lines[name.strip()] = words.split()
    if done.returncode != 0:
        raise SystemExit(f"primitive checks: {binary} failed ({done.returncode}):\n{done.stdout}")
    return lines


def compare(emulated: dict[str, list[str]], cuda: dict[str, list[str]]) -> list[str]:
    """One line per check: the same on both devices, or where they differ."""
    report = []
    for name, want in emulated.items():
        got = cuda.get(name)
        if got is None:
            report.append(f"{name}: missing on the GPU")
        elif got == want:
            report.append(f"{name}: same on both devices ({len(want)} words)")
        else:
            first = next(
                (i for i, (a, b) in enumerate(zip(got, want, strict=False)) if a != b), None
            )
            where = (
                f"word {first}: GPU {got[first]}, emulated {want[first]}"
                if first is not None
                else f"{len(got)} words on the GPU, {len(want)} emulated"
            )
            report.append(f"{name}: DIFFERS at {where}")
    return report


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir", type=Path)
    parser.add_argument("--emulated-only", action="store_true")
    args = parser.parse_args()
    emulated_binary = args.build_dir / EMULATED
    if not emulated_binary.is_file():
        print(f"primitive checks: no {emulated_binary} (a build without the C++ tests)")
        return 0 if args.emulated_only else 1
    emulated = results(emulated_binary)
    if args.emulated_only:
        print(f"primitive checks: {len(emulated)} checks ran on the emulated device")
        return 0
    report = compare(emulated, results(args.build_dir / CUDA))
    for line in report:
        print(f"primitive {line}")
    return 1 if any("same on both devices" not in line for line in report) else 0


if __name__ == "__main__":
    sys.exit(main())
