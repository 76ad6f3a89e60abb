#!/usr/bin/env python3
"""Checks the SASS of the platform primitives' check kernels (the CUDA build
of tests/cuda/primitive_checks.cu): each kernel holds the instruction its
primitive stands for, with the operands that the SASS shows (barrier ids and
thread counts, the zero-filling copy's predicate). Compile-only: what the
instructions compute is checked on a GPU by scripts/gpu_checks.py.

    primitive_sass.py BINARY      exit 0 when every kernel has its instructions
"""

from __future__ import annotations

import argparse
import re
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from sass_report import find_tool  # noqa: E402

# Kernel -> the instructions (regular expressions over one SASS line) that
# must each appear in it.
EXPECTED: dict[str, list[str]] = {
    "encode_kernel": [r"F2FP\.SATFINITE\.E4M3\.F32\.PACK_AB"],
    # One conversion per pair of codes: the pair kernel's, then the two
    # halves of the word of four (the second from its upper half).
    "decode_kernel": [
        r"F2FP\.F16\.E4M3\.UNPACK_B R\d+, R\d+ ;",
        r"F2FP\.F16\.E4M3\.UNPACK_B .*\.H1",
    ],
    "pack_kernel": [r"F2FP\.BF16\.F32\.PACK_AB", r"F2FP\.F16\.F32\.PACK_AB"],
    # bar.sync / bar.arrive id, thread count: the operands in that order.
    "barrier_kernel": [
        r"BAR\.SYNC(\.DEFER_BLOCKING)? 0x1, 0x100 ;",
        r"BAR\.ARV 0x1, 0x100 ;",
        r"BAR\.SYNC(\.DEFER_BLOCKING)? 0x2, 0x40 ;",
    ],
    "barrier_128_kernel": [r"BAR\.SYNC(\.DEFER_BLOCKING)? 0x3, 0x80 ;"],
    # The zero-filling form carries its predicate as the last operand; the
    # group commit and the wait for all groups.
    "zfill_kernel": [
        r"LDGSTS\.E\.BYPASS\.LTC128B\.128 \[.*\], .*\], !?P\d ;",
        r"LDGDEPBAR",
        r"DEPBAR\.LE SB0, 0x0",
    ],
    "fence_kernel": [r"FENCE\.VIEW\.ASYNC\.S"],
    "vote_kernel": [r"VOTE\.ANY"],
    # Transaction barriers: init, the init fence, the plain arrival (count
    # one, no bytes), the arrival with a byte count, try_wait and test_wait
    # (the phase check with and without the suspending form), invalidation,
    # and the 1-D bulk copy.
    "mbarrier_kernel": [
        r"SYNCS\.EXCH\.64 URZ, \[UR\d+\+0x\w+\], UR\d+ ;",
        r"FENCE\.VIEW\.ASYNC\.S",
        r"SYNCS\.ARRIVE\.TRANS64\.A1T0 RZ, \[.*\], RZ ;",
        r"SYNCS\.ARRIVE\.TRANS64 RZ, \[.*\], R\d+ ;",
        r"SYNCS\.PHASECHK\.TRANS64\.TRYWAIT P\d, ",
        r"(?<!@!P\d )SYNCS\.PHASECHK\.TRANS64 P\d, ",
        r"SYNCS\.CCTL\.IV",
        r"UBLKCP\.S\.G \[UR\d+\], \[UR\d+\], UR\d+ ;",
    ],
    # The tensor copies, one per rank the checks use.
    "tensor_copy_kernel<2>": [r"UTMALDG\.2D \[UR\d+\], \[UR\d+\] ;"],
    "tensor_copy_kernel<3>": [r"UTMALDG\.3D \[UR\d+\], \[UR\d+\] ;"],
}


def mangled(kernel: str) -> str:
    """What the mangled name of `kernel` holds: its length and name, then
    E, or the template argument list of an int (`name<2>`: ILi2EE)."""
    name, _, argument = kernel.partition("<")
    if argument:
        return f"{len(name)}{name}ILi{argument.rstrip('>')}EE"
    return f"{len(name)}{name}E"


def functions(sass: str) -> dict[str, list[str]]:
    """Kernel name -> its SASS lines (the name as its mangled form holds it:
    its length, then the name)."""
    found: dict[str, list[str]] = {}
    current: list[str] | None = None
    for line in sass.splitlines():
        if m := re.search(r"Function : (\S+)", line):
            names = [k for k in EXPECTED if mangled(k) in m[1]]
            current = found.setdefault(names[0], []) if names else None
        elif current is not None:
            current.append(line)
    return found


def check(sass: str) -> list[str]:
    """What is missing, one line per instruction."""
    code = functions(sass)
    problems = []
    for kernel, patterns in EXPECTED.items():
        if kernel not in code:
            problems.append(f"{kernel}: not in the binary")
            continue
        for pattern in patterns:
            if not any(re.search(pattern, line) for line in code[kernel]):
                problems.append(f"{kernel}: no instruction matching {pattern}")
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary", type=Path)
    args = parser.parse_args()
    tool, _ = find_tool("cuobjdump")
    sass = subprocess.run(
        [tool, "-sass", str(args.binary)], check=True, capture_output=True, text=True
    ).stdout
    problems = check(sass)
    for problem in problems:
        print(f"primitive SASS: {problem}")
    if not problems:
        print(f"primitive SASS: {len(EXPECTED)} kernels, every instruction present")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
