"""The CUDA module of a build, its disassembly and the kernels in it."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
from pathlib import Path

from .profile import idle_exit_length, profile
from .sass import parse_functions

RESOURCES = re.compile(r"Function (\S+):\s*REG:(\d+)\s+STACK:(\d+)\s+SHARED:(\d+)\s+LOCAL:(\d+)")
# The attention kernel's mangled name: the traits' element type, the causal
# flag, then the key-cache format. Later template parameters need a group
# here and a word in `instance_name`; until then instances that differ only
# in them get a serial number.
ATTENTION = re.compile(
    r"quill28quill_fwd_splitkv_mla_kernelINS_27Quill_fwd_kernel_traits_mlaIL.*?"
    r"N7cutlass(?P<type>10bfloat16_t|6half_t)ELi512EEELb(?P<causal>[01])E"
    r"L15Kv_cache_format(?P<format>[0-9])ELb(?P<sparse>[01])E"
)
# Kv_cache_format values, as the words of the instance names.
FORMATS = {"0": "", "1": " fp8-flat", "2": " fp8-grouped"}
# The instances the build serves, each causal and not: bf16 and fp16 over
# 16-bit and flat fp8 caches, and bf16 over grouped fp8 caches.
# And the sparse ones (key rows from an index list): bf16, non-causal, over
# 16-bit and grouped fp8 caches.
EXPECTED_INSTANCES = 2 * (2 * 2 + 1) + 2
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


def instance_name(mangled: str) -> str | None:
    m = ATTENTION.search(mangled)
    if not m or m["format"] not in FORMATS:
        return None
    element = "bf16" if m["type"].endswith("bfloat16_t") else "fp16"
    sparse = " sparse" if m["sparse"] == "1" else ""
    causal = "causal" if m["causal"] == "1" else "non-causal"
    return f"{element}{FORMATS[m['format']]}{sparse} {causal}"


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
    module = find_module(build_dir)
    tool, origin = find_tool("cuobjdump")
    print(f"sass report: {module.name}, disassembled with {tool} ({origin})")
    functions = parse_functions(run([tool, "-sass", str(module)]))
    usage = resources(tool, module)
    report = {}
    for mangled, code in functions.items():
        if name := instance_name(mangled):
            serial = 2
            while name in report:
                name = f"{instance_name(mangled)} #{serial}"
                serial += 1
            report[name] = profile(code)
            report[name]["kernel"]["all"].update(usage.get(mangled, {}))
        elif (m := COMBINE.search(mangled)) and m["type"].startswith("10"):
            combine = report.setdefault("combine", {"idle": {}})
            combine["idle"][f"kMaxSplits {m['splits']}"] = idle_exit_length(code)
    found = len([n for n in report if n != "combine"])
    if found != EXPECTED_INSTANCES and not build_dir.is_file():
        raise SystemExit(
            f"sass report: expected {EXPECTED_INSTANCES} attention instances, "
            f"found {sorted(report)}"
        )
    return dict(sorted(report.items()))
