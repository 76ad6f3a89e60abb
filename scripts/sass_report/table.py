"""The report's tables, as text."""

from __future__ import annotations

COLUMNS = [
    "issue", "wait to hand-off", "HGMMA 64x64", "HGMMA 64x256", "MUFU", "FMUL", "PRMT",
    "VOTE", "LDS", "STS", "BAR", "LDGSTS", "LDG",
]  # fmt: skip
KERNEL_COLUMNS = [
    "instructions", "placeholders", "registers", "local", "LDL", "STL", "MUFU", "LDS",
    "STS", "STG", "LDG",
]  # fmt: skip
SHORT = {"HGMMA 64x64": "HG64", "HGMMA 64x256": "HG256", "wait to hand-off": "wait>arv"}
SHORT |= {"instructions": "instr", "registers": "regs", "placeholders": "@!PT"}


def print_table(report) -> None:
    print("instructions one warp issues per key block, by iteration kind:")
    header = f"{'instance':16} {'part':4} {'iteration':34}"
    print(header + "".join(f"{SHORT.get(c, c):>9}" for c in COLUMNS))
    for name, parts in report.items():
        if name == "combine":
            continue
        for part in ("wg0", "wg1"):
            for kind, values in parts[part].items():
                cells = "".join(f"{values[c]:>9}" if c in values else f"{'-':>9}" for c in COLUMNS)
                print(f"{name:16} {part:4} {kind:34}{cells}")
    print("whole kernel:")
    print(f"{'instance':16}" + "".join(f"{SHORT.get(c, c):>9}" for c in KERNEL_COLUMNS))
    for name, parts in report.items():
        if name == "combine":
            continue
        values = parts["kernel"]["all"]
        print(f"{name:16}" + "".join(f"{values.get(c, 0):>9}" for c in KERNEL_COLUMNS))
    if "combine" in report:
        idle = report["combine"]["idle"]
        print("combine kernel (bf16), instructions up to the exit of a block with nothing to do:")
        print("  " + ", ".join(f"{k}: {v}" for k, v in idle.items()))
