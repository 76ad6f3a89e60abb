#!/usr/bin/env python3
"""Prints ptxas' register, spill, stack and shared-memory report for every
kernel of the CUDA build, and fails when any kernel spills.

Reads the ``*.ptxas`` files that cmake/ptxas_log.sh leaves next to each
object file of the CUDA build.
"""

from __future__ import annotations

import argparse
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

ENTRY = re.compile(r"Compiling entry function '(?P<name>[^']+)' for '(?P<arch>sm_\w+)'")
FRAME = re.compile(
    r"(?P<stack>\d+) bytes stack frame, (?P<stores>\d+) bytes spill stores, "
    r"(?P<loads>\d+) bytes spill loads"
)
USAGE = re.compile(r"Used (?P<regs>\d+) registers")
SMEM = re.compile(r"(?P<smem>\d+) bytes smem")


@dataclass
class Kernel:
    name: str
    arch: str
    registers: int = 0
    stack: int = 0
    spill_stores: int = 0
    spill_loads: int = 0
    shared: int = 0


def parse(text: str) -> list[Kernel]:
    kernels: list[Kernel] = []
    current: Kernel | None = None
    for line in text.splitlines():
        if m := ENTRY.search(line):
            current = Kernel(m["name"], m["arch"])
            kernels.append(current)
        elif current and (m := FRAME.search(line)):
            current.stack = int(m["stack"])
            current.spill_stores = int(m["stores"])
            current.spill_loads = int(m["loads"])
        elif current and (m := USAGE.search(line)):
            current.registers = int(m["regs"])
            smem = SMEM.search(line)
            current.shared = int(smem["smem"]) if smem else 0
            current = None
    return kernels


def demangle(names: list[str]) -> list[str]:
    try:
        out = subprocess.run(
            ["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True
        ).stdout
        return out.splitlines()
    except (OSError, subprocess.CalledProcessError):
        return names


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("build_dir", type=Path)
    args = parser.parse_args()
    kernels = [k for f in sorted(args.build_dir.rglob("*.ptxas")) for k in parse(f.read_text())]
    if not kernels:
        print(f"ptxas report: no CUDA objects under {args.build_dir}", file=sys.stderr)
        return 1
    print("ptxas report (CUDA build):")
    print(
        f"{'arch':7} {'regs':>4} {'stack':>6} {'spill st':>8} {'spill ld':>8} {'smem':>7}  kernel"
    )
    for kernel, pretty in zip(kernels, demangle([k.name for k in kernels]), strict=False):
        print(
            f"{kernel.arch:7} {kernel.registers:4} {kernel.stack:6} {kernel.spill_stores:8} "
            f"{kernel.spill_loads:8} {kernel.shared:7}  {pretty[:160]}"
        )
    spilling = [k for k in kernels if k.spill_stores or k.spill_loads]
    if spilling:
        print(f"ptxas report: {len(spilling)} kernel(s) spill registers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
