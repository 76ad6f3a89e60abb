"""The attention instances the build serves, read from their one list
(quill_mla/attention/instances/instances.json, from which CMake generates
their translation units and extern declarations), and the kernels of each as
they appear in the CUDA module."""

from __future__ import annotations

import json
import re
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
LIST = ROOT / "quill_mla" / "attention" / "instances" / "instances.json"
# The values of Kv_cache_format, which the mangled names carry.
FORMAT_HEADER = ROOT / "quill_mla" / "common" / "kv_cache_format.h"
# The key row's channels: the kernel traits' head size.
HEAD_CHANNELS = 576
ENUMERATOR = re.compile(r"\b(k\w+)\s*=\s*(\d+)")

# Any attention kernel; `KERNEL` reads the template arguments of one: the
# traits' element type, the causal flag, the key-cache format and the sparse
# flag.
ATTENTION_PREFIX = "quill28quill_fwd_splitkv_mla_kernel"
KERNEL = re.compile(
    ATTENTION_PREFIX + r"INS_27Quill_fwd_kernel_traits_mlaIL.*?"
    r"(?P<type>N(?:\d+\w+?)+E)Li512EEELb(?P<causal>[01])E"
    r"L15Kv_cache_format(?P<format>\d+)ELb(?P<sparse>[01])E"
)


@dataclass(frozen=True)
class Kernel:
    """One attention kernel of a listed instance."""

    instance: str
    element: str  # the C++ type, e.g. cutlass::bfloat16_t
    format: str  # the list's name of the key-cache format
    format_value: int
    sparse: bool
    causal: bool

    @property
    def name(self) -> str:
        return f"{self.instance} {'causal' if self.causal else 'non-causal'}"

    @property
    def key(self) -> tuple[str, int, bool, bool]:
        return (mangle(self.element), self.format_value, self.sparse, self.causal)


def row_bytes(header: str) -> dict[str, int]:
    """Bytes of one cached token per format name of the list: 576 channels of
    a 16-bit element type, or the fp8 layouts' rows."""
    constants = {name: int(v) for name, v in re.findall(r"\b(k\w+RowBytes)\s*=\s*(\d+)", header)}
    return {
        "16-bit": 2 * HEAD_CHANNELS,
        "fp8-flat": constants["kFp8FlatRowBytes"],
        "fp8-grouped": constants["kFp8GroupedRowBytes"],
    }


def mangle(qualified: str) -> str:
    """The Itanium mangling of a namespace-qualified class name."""
    parts = qualified.split("::")
    inner = "".join(f"{len(p)}{p}" for p in parts)
    return f"N{inner}E" if len(parts) > 1 else inner


def format_values(header: str) -> dict[str, int]:
    return {name: int(value) for name, value in ENUMERATOR.findall(header)}


def kernels(listing: dict, values: dict[str, int]) -> list[Kernel]:
    """Every kernel of the listed instances: causal and non-causal, except
    for sparse instances (a query token's keys are a set, not a prefix)."""
    found = []
    for entry in listing["instances"]:
        element = listing["element_types"][entry["element"]]
        value = values[listing["formats"][entry["format"]]]
        for causal in (False,) if entry["sparse"] else (False, True):
            kernel = Kernel(entry["name"], element, entry["format"], value, entry["sparse"], causal)
            found.append(kernel)
    return found


def listed_kernels() -> list[Kernel]:
    listing = json.loads(LIST.read_text())
    return kernels(listing, format_values(FORMAT_HEADER.read_text()))


def kernel_name(mangled: str, listed: list[Kernel]) -> str | None:
    """The listed kernel `mangled` is, "unlisted: ..." for an attention kernel
    of no listed instance, None for any other function."""
    if ATTENTION_PREFIX not in mangled:
        return None
    m = KERNEL.search(mangled)
    if m:
        key = (m["type"], int(m["format"]), m["sparse"] == "1", m["causal"] == "1")
        for kernel in listed:
            if kernel.key == key:
                return kernel.name
    return f"unlisted: {mangled}"
