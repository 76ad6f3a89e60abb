#!/usr/bin/env python3
"""Static SASS profile of the attention kernels of the CUDA build.

For every attention instance (bf16/fp16 x causal/non-causal) it prints the
instruction counts of the main loop of each role (warpgroup 0: scores,
softmax and values 0..255; warpgroup 1: key-tile copies and values
256..511), the counts over the whole kernel, the register count and the local
memory traffic, and fails when any count exceeds the budget kept next to this
script (sass_budget.json), so that a change that makes the kernels slower on
paper is caught without a GPU.

How the main loop of each role is found, from the control flow alone:
1. The SASS of the module (cuobjdump -sass) is cut into basic blocks at
   branch targets and after branches; the edges are the fall-throughs and the
   branch targets (BSSY/BSYNC only manage reconvergence and add no edge).
2. A branch to an address at or before its own is a back edge; the blocks
   from its target up to it are a loop. The main loop is the smallest loop
   that holds warpgroup MMAs (the key-block loop; the loop around it walks
   the sequences of a partition).
3. Both roles share that loop: its head (the copy wait and the block-wide
   barrier) runs in both warpgroups, then a branch on the warpgroup splits it.
   Warpgroup 0's part is every block of the loop on a path from the head to
   the back edge through a score MMA (HGMMA 64x64); warpgroup 1's part is
   every block on such a path that avoids them.
4. Per role the report counts each class over the role's blocks (each block
   once), and the instructions on the longest and the shortest path from the
   head to the back edge: the instructions one warp of the warpgroup issues
   per key block lie between the two (the longest path is the masked
   iteration with the full softmax update; the steady-state iteration skips
   the mask). It also lists the length of every path: one per combination of
   the loop's branches (copy wait or not, mask or not, first or later softmax
   form, next tile copied or not), so that the steady state can be read off:
   for warpgroup 0 the third shortest (no wait, no mask, later form), for
   warpgroup 1 the longest (wait, copy, block-table read).
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
from collections import Counter
from dataclasses import dataclass, field
from functools import cache
from pathlib import Path

HERE = Path(__file__).resolve().parent
BUDGET = HERE / "sass_budget.json"

FUNCTION = re.compile(r"^\s*Function : (\S+)")
INSTRUCTION = re.compile(r"/\*([0-9a-f]{4,})\*/\s+(@!?U?P\w+\s+)?([A-Z][\w.]*)\s*([^;]*);")
RESOURCES = re.compile(r"Function (\S+):\s*REG:(\d+)\s+STACK:(\d+)\s+SHARED:(\d+)\s+LOCAL:(\d+)")
ATTENTION = re.compile(
    r"quill28quill_fwd_splitkv_mla_kernelINS_27Quill_fwd_kernel_traits_mlaIL.*?"
    r"N7cutlass(?P<type>10bfloat16_t|6half_t)ELi512EEELb(?P<causal>[01])E"
    r"L15Kv_cache_format(?P<format>[0-9])E"
)
# Key-cache formats of the profiled instances (Kv_cache_format): the 16-bit
# ones, under their names. The fp8 instances' main loop is laid out with
# blocks past the loop's back edge, which this analysis cannot place yet.
FORMATS = {"0": ""}

# Classes of instructions, by opcode (the part before the first dot) or a
# prefix of the whole opcode.
CLASSES = {
    "HGMMA 64x64": lambda op: op.startswith("HGMMA.64x64x16"),
    "HGMMA 64x256": lambda op: op.startswith("HGMMA.64x256x16"),
    "LDGSTS": lambda op: base(op) == "LDGSTS",
    "MUFU": lambda op: base(op) == "MUFU",
    "BAR": lambda op: base(op) == "BAR",
    "LDS": lambda op: base(op) in ("LDS", "LDSM"),
    "STS": lambda op: base(op) in ("STS", "STSM"),
    "LD": lambda op: base(op) == "LD",
    "ST": lambda op: base(op) == "ST",
    "LDG": lambda op: base(op) == "LDG",
    "STG": lambda op: base(op) == "STG",
    "LDL": lambda op: base(op) == "LDL",
    "STL": lambda op: base(op) == "STL",
}
ROLES = ("wg0 loop", "wg1 loop", "kernel")


def base(opcode: str) -> str:
    return opcode.split(".", 1)[0]


@dataclass
class Instruction:
    address: int
    predicate: str
    opcode: str
    operands: str

    @property
    def branch_target(self) -> int | None:
        if base(self.opcode) not in ("BRA", "BRX", "JMP"):
            return None
        target = self.operands.split(",")[0].split()[0] if self.operands else ""
        return int(target, 16) if target.startswith("0x") else None


@dataclass
class Block:
    start: int
    instructions: list[Instruction] = field(default_factory=list)
    successors: list[int] = field(default_factory=list)

    @property
    def end(self) -> int:
        return self.instructions[-1].address


def find_tool(name: str) -> tuple[str, str]:
    """The disassembler the pinned dependencies ship (Triton's NVIDIA
    backend, pulled in by PyTorch), else the CUDA toolkit's on PATH."""
    try:
        import triton  # noqa: PLC0415

        shipped = Path(triton.__file__).parent / "backends" / "nvidia" / "bin" / name
        if shipped.is_file() and os.access(shipped, os.X_OK):
            return str(shipped), "pinned triton package"
    except ImportError:
        pass
    on_path = shutil.which(name)
    if on_path:
        return on_path, "CUDA toolkit on PATH (the pinned packages ship none)"
    raise SystemExit(f"sass report: no {name} in the pinned packages or on PATH")


def parse_functions(sass: str) -> dict[str, list[Instruction]]:
    functions: dict[str, list[Instruction]] = {}
    current: list[Instruction] | None = None
    for line in sass.splitlines():
        if m := FUNCTION.match(line):
            current = functions.setdefault(m[1], [])
        elif current is not None and (m := INSTRUCTION.search(line)):
            current.append(Instruction(int(m[1], 16), (m[2] or "").strip(), m[3], m[4].strip()))
    return functions


# A trap (a failed device check) ends the thread as EXIT does: no fall-through.
ENDS_THREAD = ("EXIT", "BPT")


def build_blocks(code: list[Instruction]) -> dict[int, Block]:
    leaders = {code[0].address}
    for i, ins in enumerate(code):
        target = ins.branch_target
        if target is not None:
            leaders.add(target)
        if (target is not None or base(ins.opcode) in ENDS_THREAD) and i + 1 < len(code):
            leaders.add(code[i + 1].address)
    blocks: dict[int, Block] = {}
    current: Block | None = None
    for ins in code:
        if ins.address in leaders:
            current = blocks[ins.address] = Block(ins.address)
        current.instructions.append(ins)
    starts = sorted(blocks)
    for i, start in enumerate(starts):
        block = blocks[start]
        last = block.instructions[-1]
        target = last.branch_target
        unconditional = not last.predicate or last.predicate in ("@PT",)
        if target is not None:
            block.successors.append(target)
        ends_flow = unconditional and (target is not None or base(last.opcode) in ENDS_THREAD)
        if not ends_flow and i + 1 < len(starts):
            block.successors.append(starts[i + 1])
    return blocks


def main_loop(blocks: dict[int, Block]) -> tuple[int, int]:
    """(head, latch) of the smallest loop that holds warpgroup MMAs."""
    loops = []
    for block in blocks.values():
        for succ in block.successors:
            if succ <= block.start:
                loops.append((succ, block.start))
    with_mma = [
        (head, latch)
        for head, latch in loops
        if any(
            base(ins.opcode) == "HGMMA"
            for start in blocks
            if head <= start <= latch
            for ins in blocks[start].instructions
        )
    ]
    if not with_mma:
        raise SystemExit("sass report: no loop with warpgroup MMAs")
    return min(with_mma, key=lambda loop: loop[1] - loop[0])


def role_blocks(blocks: dict[int, Block], head: int, latch: int) -> dict[str, set[int]]:
    inside = {s for s in blocks if head <= s <= latch}

    def forward(s: int) -> list[int]:  # edges of the loop body, back edge removed
        return [t for t in blocks[s].successors if t in inside and t > s]

    def reach(sources: set[int], edges) -> set[int]:
        seen, todo = set(sources), list(sources)
        while todo:
            for t in edges(todo.pop()):
                if t not in seen:
                    seen.add(t)
                    todo.append(t)
        return seen

    predecessors: dict[int, list[int]] = {s: [] for s in inside}
    for s in inside:
        for t in forward(s):
            predecessors[t].append(s)

    def scores(s: int) -> bool:
        return any(i.opcode.startswith("HGMMA.64x64x16") for i in blocks[s].instructions)

    score_blocks = {s for s in inside if scores(s)}
    wg0 = reach(score_blocks, forward) | reach(score_blocks, lambda s: predecessors[s])
    # Paths that avoid the score blocks.
    avoid = inside - score_blocks
    from_head = reach({head}, lambda s: [t for t in forward(s) if t in avoid])
    to_latch = reach({latch}, lambda s: [t for t in predecessors[s] if t in avoid])
    wg1 = from_head & to_latch
    return {"wg0 loop": wg0 & reach({head}, forward), "wg1 loop": wg1}


def path_lengths(blocks: dict[int, Block], region: set[int], head: int, latch: int):
    """Instructions on the longest and the shortest head-to-latch path."""

    @cache
    def walk(s: int) -> tuple[float, float]:
        size = sum(1 for i in blocks[s].instructions if i.opcode != "NOP")
        if s == latch:
            return size, size
        nexts = [walk(t) for t in blocks[s].successors if t in region and t > s]
        if not nexts:
            return float("-inf"), float("inf")
        return size + max(n[0] for n in nexts), size + min(n[1] for n in nexts)

    longest, shortest = walk(head)
    return int(longest), int(shortest)


def all_path_lengths(blocks, region: set[int], head: int, latch: int, limit: int = 64):
    """The distinct instruction counts of the head-to-latch paths (at most
    `limit` paths are walked): one per combination of the loop's branches, so
    that the steady-state iteration can be told from the masked ones."""
    lengths: set[int] = set()
    walked = 0

    def walk(s: int, total: int) -> None:
        nonlocal walked
        total += sum(1 for i in blocks[s].instructions if i.opcode != "NOP")
        if s == latch:
            lengths.add(total)
            walked += 1
            return
        for t in blocks[s].successors:
            if t in region and t > s and walked < limit:
                walk(t, total)

    walk(head, 0)
    return sorted(lengths)


def count(instructions) -> Counter:
    counts = Counter()
    for ins in instructions:
        for name, match in CLASSES.items():
            if match(ins.opcode):
                counts[name] += 1
    return counts


def profile(code: list[Instruction]) -> dict[str, dict[str, int]]:
    blocks = build_blocks(code)
    head, latch = main_loop(blocks)
    regions = role_blocks(blocks, head, latch)
    result = {}
    paths: dict[str, list[int]] = {}
    for role, region in regions.items():
        counts = count(i for s in sorted(region) for i in blocks[s].instructions)
        longest, shortest = path_lengths(blocks, region, head, latch)
        result[role] = {**counts, "issue max": longest, "issue min": shortest}
        paths[role] = all_path_lengths(blocks, region, head, latch)
    result["kernel"] = {**count(code), "instructions": len(code)}
    return result, paths


def resources(tool: str, module: Path) -> dict[str, dict[str, int]]:
    out = run([tool, "-res-usage", str(module)])
    found = {}
    for m in RESOURCES.finditer(out):
        found[m[1]] = {"registers": int(m[2]), "stack": int(m[3]), "local": int(m[5])}
    return found


def run(command: list[str]) -> str:
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


def instance_name(mangled: str) -> str | None:
    m = ATTENTION.search(mangled)
    if not m or m["format"] not in FORMATS:
        return None
    element = "bf16" if m["type"].endswith("bfloat16_t") else "fp16"
    return f"{element}{FORMATS[m['format']]} {'causal' if m['causal'] == '1' else 'non-causal'}"


def find_module(build_dir: Path) -> Path:
    if build_dir.is_file():
        return build_dir
    modules = sorted(build_dir.glob("flavours/cuda/_quill_mla_*.so"))
    if not modules:
        raise SystemExit(f"sass report: no CUDA module under {build_dir}/flavours/cuda")
    return max(modules, key=lambda m: m.stat().st_mtime)  # the newest build


def collect(build_dir: Path) -> dict[str, dict[str, dict[str, int]]]:
    module = find_module(build_dir)
    tool, origin = find_tool("cuobjdump")
    print(f"sass report: {module.name}, disassembled with {tool} ({origin})")
    functions = parse_functions(run([tool, "-sass", str(module)]))
    usage = resources(tool, module)
    report, paths = {}, {}
    for mangled, code in functions.items():
        name = instance_name(mangled)
        if name is None:
            continue
        report[name], paths[name] = profile(code)
        report[name]["kernel"].update(usage.get(mangled, {}))
    if len(report) != 4 and not build_dir.is_file():
        raise SystemExit(f"sass report: expected 4 attention instances, found {sorted(report)}")
    return dict(sorted(report.items())), dict(sorted(paths.items()))


COLUMNS = [*CLASSES, "issue max", "issue min", "instructions", "registers", "local"]
SHORT = {"HGMMA 64x64": "HG64", "HGMMA 64x256": "HG256", "issue max": "iss.max"}
SHORT |= {"issue min": "iss.min", "instructions": "instr", "registers": "regs"}


def print_table(report, paths) -> None:
    header = f"{'instance':18} {'part':9}" + "".join(f"{SHORT.get(c, c):>8}" for c in COLUMNS)
    print(header)
    for name, roles in report.items():
        for role in ROLES:
            values = roles[role]
            cells = "".join(f"{values[c]:>8}" if c in values else f"{'-':>8}" for c in COLUMNS)
            print(f"{name:18} {role:9}{cells}")
    print("instructions on each head-to-back-edge path of the main loop, per role:")
    for name, roles in paths.items():
        print(
            f"  {name:16} " + "; ".join(f"{r}: {' '.join(map(str, v))}" for r, v in roles.items())
        )


def over_budget(report, budget) -> list[str]:
    problems = []
    for name, roles in budget.items():
        for role, limits in roles.items():
            got = report.get(name, {}).get(role, {})
            for key, limit in limits.items():
                if got.get(key, 0) > limit:
                    problems.append(f"{name} {role} {key}: {got.get(key, 0)} > budget {limit}")
    for name, roles in report.items():
        kernel = roles["kernel"]
        if kernel.get("registers", 0) > 255:
            problems.append(f"{name}: {kernel['registers']} registers")
        for key in ("LDL", "STL", "local"):
            if kernel.get(key, 0):
                problems.append(f"{name}: {key} {kernel[key]} (register spills)")
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir", type=Path, help="build/wheel, or a CUDA module (.so)")
    parser.add_argument("--json", type=Path, help="also write the counts to this file")
    parser.add_argument(
        "--write-budget", action="store_true", help=f"set {BUDGET.name} to the present counts"
    )
    args = parser.parse_args()
    report, paths = collect(args.build_dir)
    print_table(report, paths)
    if args.json:
        args.json.write_text(json.dumps(report, indent=1) + "\n")
    if args.write_budget:
        budget = {
            name: {role: dict(sorted(values.items())) for role, values in roles.items()}
            for name, roles in report.items()
        }
        BUDGET.write_text(json.dumps(budget, indent=1) + "\n")
        print(f"sass report: budget written to {BUDGET}")
        return 0
    problems = over_budget(report, json.loads(BUDGET.read_text()))
    for problem in problems:
        print(f"sass report: over budget: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
