"""The command: profile a build, print it, hold it to the budget."""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

from . import __doc__ as package_doc
from .benchmarks import find_executable, sass_problems
from .budget import BUDGET, flatten, over_budget, unlisted
from .build import collect, find_tool, run
from .instances import listed_kernels
from .model_report import sections, update_doc
from .table import print_table


def main() -> int:
    parser = argparse.ArgumentParser(prog="sass_report", description=package_doc.split("\n\n")[0])
    parser.add_argument("build_dir", type=Path, help="build/wheel, or a CUDA module (.so)")
    parser.add_argument("--json", type=Path, help="also write the counts to this file")
    parser.add_argument(
        "--write-budget", action="store_true", help=f"set {BUDGET.name} to the present counts"
    )
    parser.add_argument(
        "--update-doc",
        type=Path,
        metavar="MARKDOWN",
        help="rewrite the marked blocks of this page (docs/performance.md) from the report",
    )
    args = parser.parse_args()
    report, blocks = collect(args.build_dir)
    print_table(report)
    tables = sections(report, blocks)
    for title, key in (
        ("the model's constants and assumptions", "assumptions"),
        ("per-resource floors of one key block (clocks per multiprocessor)", "floors"),
        ("the producer's steady key block", "producer"),
        ("the critical path of one key block", "chain"),
        ("the next tile's landing in the replay", "landing"),
        ("the figures later changes quote", "summary"),
        ("predictions, H100 SXM, the shapes held against measurements", "predictions"),
        ("predictions, H100 SXM, every layout", "grid"),
    ):
        print(f"\nmodel: {title}:\n{tables[key]}")
    if args.update_doc:
        command = f"python scripts/sass_report {args.build_dir} --update-doc {args.update_doc}"
        found = update_doc(args.update_doc, tables, command)
        print(f"sass report: {args.update_doc}: blocks {', '.join(found)} rewritten")
    if args.json:
        args.json.write_text(json.dumps(report, indent=1) + "\n")
    if args.write_budget:
        BUDGET.write_text(json.dumps(dict(sorted(flatten(report).items())), indent=1) + "\n")
        print(f"sass report: budget written to {BUDGET}")
        return 0
    budget = json.loads(BUDGET.read_text())
    flat = flatten(report)
    for key in sorted(set(flat) ^ set(budget)):
        where = "reported, not in the budget" if key in flat else "in the budget, not reported"
        print(f"sass report: note: {key}: {where} (--write-budget after a kernel change)")
    problems = over_budget(report, budget)
    if args.build_dir.is_dir():
        # The microbenchmarks of the model's unknowns: compiled, each kernel
        # with the instruction it measures.
        executable = find_executable(args.build_dir)
        if executable is None:
            problems.append(f"no model benchmarks ({args.build_dir}/flavours/cuda)")
        else:
            found = sass_problems(run([find_tool("cuobjdump")[0], "-sass", str(executable)]))
            problems += found
            if not found:
                print("sass report: model benchmarks: each kernel holds its instruction")
    problems += unlisted(budget, {k.name for k in listed_kernels()})
    for problem in problems:
        print(f"sass report: over budget: {problem}", file=sys.stderr)
    return 1 if problems else 0
