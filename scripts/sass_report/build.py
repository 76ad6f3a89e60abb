"""The CUDA module of a build, its disassembly and the kernels in it."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
from pathlib import Path

from .instances import FORMAT_HEADER, LIST, kernel_name, listed_kernels, row_bytes
from .model import KeyBlock
from .profile import idle_exit_length, profile, steady_paths
from .replay import unwaited_reads
from .sass import parse_functions

RESOURCES = re.compile(r"Function (\S+):\s*REG:(\d+)\s+STACK:(\d+)\s+SHARED:(\d+)\s+LOCAL:(\d+)")
LIST_NAME = LIST.relative_to(LIST.parents[3])
COMBINE = re.compile(
    r"quill36quill_fwd_splitkv_mla_combine_kernelIN7cutlass(?P<type>10bfloat16_t|6half_t)E"
    r"flLi512ELi(?P<splits>\d+)E"
)


def resources(tool: str, module: Path) -> dict[str, dict[str, int]]:
    out = run([tool, "-res-usage", str(module)])
    found = {}
    for m in RESOURCES.finditer(out):
        found[m[1]] = {"registers": int(m[2]), "stack": int(m[3]), "local": int(m[5])}
    return found


def run(command: list[str]) -> str:
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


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


def find_module(build_dir: Path) -> Path:
    if build_dir.is_file():
        return build_dir
    modules = sorted(build_dir.glob("flavours/cuda/_quill_mla_*.so"))
    if not modules:
        raise SystemExit(f"sass report: no CUDA module under {build_dir}/flavours/cuda")
    return max(modules, key=lambda m: m.stat().st_mtime)  # the newest build


def collect(build_dir: Path):
    """The counts of every attention kernel, and the steady key block of
    each instance's non-causal kernel for the model."""
    module = find_module(build_dir)
    tool, origin = find_tool("cuobjdump")
    print(f"sass report: {module.name}, disassembled with {tool} ({origin})")
    functions = parse_functions(run([tool, "-sass", str(module)]))
    usage = resources(tool, module)
    listed = listed_kernels()
    by_name = {k.name: k for k in listed}
    rows = row_bytes(FORMAT_HEADER.read_text())
    report, unlisted, blocks = {}, [], {}
    for mangled, code in functions.items():
        if name := kernel_name(mangled, listed):
            if name.startswith("unlisted: "):
                unlisted.append(name)
                continue
            serial, unique = 2, name
            while unique in report:  # kernels that the list's words cannot tell apart
                unique = f"{name} #{serial}"
                serial += 1
            report[unique] = profile(code)
            report[unique]["kernel"]["all"].update(usage.get(mangled, {}))
            kernel = by_name[name]
            if not kernel.causal and unique == name:
                consumer, producer = steady_paths(code)
                if unread := unwaited_reads(consumer) + unwaited_reads(producer):
                    raise SystemExit(
                        f"sass report: {name}: {unread[0].opcode} at {unread[0].address:#x} "
                        "reads a pending result without waiting for it: the control bits "
                        "do not decode as sass.Control says"
                    )
                cache_bytes = 64 * rows[kernel.format]
                rescaled = steady_paths(code, rescale=True)
                if rescaled is not None and rescaled[0] != consumer:
                    rescaled = KeyBlock(*rescaled, cache_bytes)
                else:
                    rescaled = None
                blocks[kernel.instance] = KeyBlock(consumer, producer, cache_bytes, rescaled)
        elif (m := COMBINE.search(mangled)) and m["type"].startswith("10"):
            combine = report.setdefault("combine", {"idle": {}})
            combine["idle"][f"kMaxSplits {m['splits']}"] = idle_exit_length(code)
    expected = {k.name for k in listed}
    found = {n for n in report if n != "combine"}
    if (found != expected or unlisted) and not build_dir.is_file():
        raise SystemExit(
            f"sass report: the attention kernels of {LIST_NAME} are {sorted(expected)}; "
            f"the module holds {sorted(found)}" + "".join(f"; {u}" for u in unlisted)
        )
    return dict(sorted(report.items())), dict(sorted(blocks.items()))
