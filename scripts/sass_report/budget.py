"""The budget the counts are held to (sass_budget.json next to the scripts)."""

from __future__ import annotations

from pathlib import Path

BUDGET = Path(__file__).resolve().parents[1] / "sass_budget.json"


def flatten(report) -> dict[str, int]:
    flat = {}
    for name, parts in report.items():
        for part, kinds in parts.items():
            for kind, values in kinds.items():
                if isinstance(values, dict):
                    for key, value in values.items():
                        flat[f"{name} | {part} | {kind} | {key}"] = value
                else:
                    flat[f"{name} | {part} | {kind}"] = values
    return flat


def over_budget(report, budget) -> list[str]:
    problems = []
    flat = flatten(report)
    for key, limit in budget.items():
        if key in flat and flat[key] > limit:
            problems.append(f"{key}: {flat[key]} > budget {limit}")
    for name, parts in report.items():
        if name == "combine":
            continue
        kernel = parts["kernel"]["all"]
        if kernel.get("registers", 0) > 255:
            problems.append(f"{name}: {kernel['registers']} registers")
        for key in ("LDL", "STL", "local"):
            if kernel.get(key, 0):
                problems.append(f"{name}: {key} {kernel[key]} (register spills)")
    return problems


def unlisted(budget, kernels: set[str]) -> list[str]:
    """Budget entries of attention kernels that no listed instance has: the
    budget is keyed by the names of the instance list."""
    names = {key.split(" | ")[0] for key in budget} - {"combine"}
    return [f"{name}: in the budget, not a listed instance" for name in sorted(names - kernels)]
