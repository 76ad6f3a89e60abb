"""The model's tables, in markdown: printed by the report and written into
the marked blocks of docs/performance.md (`--update-doc`), so that the page
quotes the report and nothing else."""

from __future__ import annotations

import re
from pathlib import Path

from . import model
from .model import CLOCKS_HZ, LEVELS, TABLE_CLOCK_HZ, KeyBlock
from .sass import base

Table = list[list[str]]


def markdown(header: list[str], rows: Table) -> str:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def n(value: float) -> str:
    return f"{value:,.0f}"


def counts_table(report) -> str:
    """Per key block, what one warp of each warpgroup issues."""
    rows = []
    for name, parts in report.items():
        if name == "combine" or name.endswith(" causal") and not name.startswith("bf16 causal"):
            continue
        for part in ("wg0", "wg1"):
            for kind, values in parts[part].items():
                if kind in ("shortest", "longest"):
                    continue
                cells = [
                    str(values.get(c, "-"))
                    for c in ("issue", "wait to hand-off", "HGMMA 64x64", "HGMMA 64x256", "MUFU")
                ]
                loads = values.get("LDGSTS", 0), values.get("LDG", 0)
                rows.append([name, part, kind, *cells, f"{loads[0]} / {loads[1]}"])
    header = ["instance", "warpgroup", "iteration", "issue", "wait → hand-off", "HGMMA 64x64"]
    header += ["HGMMA 64x256", "MUFU", "LDGSTS / LDG"]
    kernel_rows = []
    for name, parts in report.items():
        if name == "combine":
            continue
        k = parts["kernel"]["all"]
        kernel_rows.append(
            [name, n(k["instructions"]), str(k.get("registers", "?")), str(k.get("local", "?"))]
        )
    text = markdown(header, rows) + "\n\n"
    text += markdown(["instance", "kernel instructions", "registers", "local bytes"], kernel_rows)
    if "combine" in report:
        idle = ", ".join(f"{k}: {v}" for k, v in report["combine"]["idle"].items())
        text += f"\n\nCombine kernel (bf16), instructions of a block with nothing to do: {idle}."
    return text


PRODUCER_OPCODES = ("LDG", "LDGSTS", "CCTL", "F2FP", "HADD2", "FMUL", "ST", "LDS")


def producer_table(blocks: dict[str, KeyBlock]) -> str:
    """What warpgroup 1's steady key block runs besides its value MMAs."""
    rows = []
    for name, block in blocks.items():
        counts: dict[str, int] = {}
        for ins in block.producer:
            if base(ins.opcode) in PRODUCER_OPCODES:
                counts[ins.opcode] = counts.get(ins.opcode, 0) + 1
        mix = ", ".join(f"{v} {k}" for k, v in sorted(counts.items(), key=lambda kv: -kv[1]))
        rows.append([name, n(len(block.producer)), str(model.load_rounds(block.producer)), mix])
    return markdown(["instance", "issue slots", "load rounds", "loads, conversion, stores"], rows)


def floors_table(blocks: dict[str, KeyBlock]) -> str:
    rows = []
    for name, block in blocks.items():
        scores, values = block.tensor_clocks()
        port = block.shared_bytes()
        floors = block.floors()
        rows.append(
            [
                name,
                f"{n(scores)} + {n(values)} = **{n(floors['tensor cores'])}**",
                " + ".join(n(v) for v in port.values())
                + f" = {n(sum(port.values()))} B: **{n(floors['shared-memory port'])}**",
                f"{n(len(block.consumer))} + {n(len(block.producer))} = **{n(floors['issue'])}**",
                n(floors["MUFU"]),
                f"{block.conversions()}: "
                + " / ".join(n(block.floors(lv)["F2FP"]) for lv in LEVELS),
                f"{n(block.cache_bytes)} ({n(block.global_load_bytes())}): "
                + " / ".join(n(block.floors(lv)["ingest"]) for lv in LEVELS),
            ]
        )
    header = [
        "instance",
        "tensor cores: scores + values",
        "shared-memory port: " + " + ".join(next(iter(blocks.values())).shared_bytes()),
        "issue per sub-partition: warpgroup 0 + 1",
        "MUFU",
        "F2FP: instructions, low / mid / high",
        "ingest: rows' bytes (lanes ask), low / mid / high",
    ]
    return markdown(header, rows)


def levels(values: dict[str, float], digits: int = 0) -> str:
    return " / ".join(f"{values[lv]:,.{digits}f}" for lv in LEVELS)


def chain_table(blocks: dict[str, KeyBlock]) -> str:
    """The consumer's replayed key block, phase by phase, at the tables'
    clock, then the block's time with the floors and the rescaling blocks."""
    names = list(blocks)
    phases = list(next(iter(blocks.values())).chain("mid"))
    rows = []
    for phase in phases:
        cells = [levels({lv: blocks[b].chain(lv).get(phase, 0.0) for lv in LEVELS}) for b in names]
        rows.append([phase, *cells])
    rows.append(
        ["ptxas' stalls summed (no waits): the path / score wait to the first hand-off"]
        + [" / ".join(n(v) for v in blocks[b].stalls()) for b in names]
    )
    rows.append(
        ["**replayed key block**"]
        + [levels({lv: blocks[b].replayed(lv) for lv in LEVELS}) for b in names]
    )
    rows.append(
        ["longest floor"]
        + [levels({lv: max(blocks[b].floors(lv).values()) for lv in LEVELS}) for b in names]
    )
    if any(block.rescaled is not None for block in blocks.values()):
        rows.append(
            ["key block that keeps its maxima"]
            + [levels({lv: blocks[b].own_clocks(lv) for lv in LEVELS}) for b in names]
        )
        rows.append(
            ["key block that rescales (both warpgroups' paths with the rescale)"]
            + [
                levels({lv: blocks[b].rescaled.own_clocks(lv) for lv in LEVELS})
                if blocks[b].rescaled is not None
                else "-"
                for b in names
            ]
        )
    rows.append(
        [f"**key block** at {TABLE_CLOCK_HZ / 1e9:.2f} GHz"]
        + [levels({lv: blocks[b].clocks(lv) for lv in LEVELS}) for b in names]
    )
    for hz in CLOCKS_HZ:
        rows.append(
            [f"key block at {hz / 1e9:.2f} GHz, clocks / µs"]
            + [
                levels({lv: blocks[b].clocks(lv, hz) for lv in LEVELS})
                + " / "
                + levels({lv: blocks[b].clocks(lv, hz) / hz * 1e6 for lv in LEVELS}, 2)
                for b in names
            ]
        )
    return markdown(["phase (clocks, low / mid / high)", *names], rows)


LANDING_POINTS = {
    "stage free": "the producer's wait for the stage returns",
    "first load": "it issues the tile's first load",
    "landed": "the tile's last load has landed",
    "published": "it publishes the tile",
    "consumer waits": "the consumer reaches its wait for the tile",
    "consumer passes": "and passes it",
}


def landing_table(blocks: dict[str, KeyBlock]) -> str:
    """The next tile in the replay: where the producer issues it, when it
    lands, where the consumer waits for it."""
    names = list(blocks)
    rows = []
    for point, what in LANDING_POINTS.items():
        cells = []
        for b in names:
            found = {lv: blocks[b].landing(lv) for lv in LEVELS}
            cells.append(
                levels({lv: found[lv][point] for lv in LEVELS}) if point in found["mid"] else "-"
            )
        rows.append([what, *cells])
    rows.append(
        ["window the code leaves: first load to the consumer's wait"]
        + [
            levels(
                {
                    lv: blocks[b].landing(lv)["consumer waits"]
                    - blocks[b].landing(lv)["first load"]
                    for lv in LEVELS
                }
            )
            for b in names
        ]
    )
    rows.append(
        ["the tile's load: first load to landed"]
        + [
            levels(
                {
                    lv: blocks[b].landing(lv)["landed"] - blocks[b].landing(lv)["first load"]
                    for lv in LEVELS
                }
            )
            for b in names
        ]
    )
    header = [f"clocks from the consumer's block start, {TABLE_CLOCK_HZ / 1e9:.2f} GHz", *names]
    return markdown(header, rows)


def assumptions_table() -> str:
    constants = markdown(
        ["constant", "value", "unit", "source"],
        [[c.name, f"{c.value:g}", c.unit, c.source] for c in model.CONSTANTS],
    )
    assumptions = markdown(
        ["assumption", "low", "mid", "high", "unit", "source"],
        [
            [a.name, f"{a.low:g}", f"{a.mid:g}", f"{a.high:g}", a.unit, a.source]
            for a in model.ASSUMPTIONS
        ],
    )
    return constants + "\n\n" + assumptions


def predictions_table(blocks: dict[str, KeyBlock]) -> str:
    rows = []
    for shape in model.shapes(set(blocks)):
        block = blocks[shape.instance]
        for hz in CLOCKS_HZ:
            p = {lv: model.predict(shape, block, lv, hz) for lv in LEVELS}
            mid = p["mid"]
            rows.append(
                [
                    shape.name,
                    f"{hz / 1e9:.2f}",
                    f"{mid['key blocks']} × {mid['pieces']}, {mid['split']} split",
                    f"{mid['MB']:.1f}",
                    f"**{mid['us']:.0f}** ({p['low']['us']:.0f} … {p['high']['us']:.0f})",
                    f"{mid['TB/s']:.2f}",
                    f"{mid['% HBM']:.0f} %",
                    f"{mid['% tensor']:.0f} %",
                    f"{mid['bound']} ({mid['compute us']:.0f} / {mid['hbm us']:.0f} / "
                    f"{mid['l2 us']:.0f} µs)",
                ]
            )
    header = [
        "shape (batch 128 × 4096 tokens; sparse: 64 tokens)",
        "GHz",
        "busiest partition: key blocks × pieces",
        "MB",
        "µs mid (low … high)",
        "TB/s",
        "of HBM peak",
        "of tensor peak",
        "bound (compute / HBM / L2 µs)",
    ]
    return markdown(header, rows)


# The shapes scripts/gpu_checks.py holds against the decode-grid benchmark's
# measurements (its PREDICTED_SHAPES): batch, cache length, query heads per
# key head, query tokens; bf16 queries over a bf16 cache.
MEASURED_SHAPES = [(128, 4096, 128, 1), (128, 4096, 128, 2), (128, 4096, 64, 1), (128, 4096, 16, 1)]


def measured_table(blocks: dict[str, KeyBlock]) -> str:
    """The rows scripts/gpu_checks.py prints beside a GPU's measurements
    (it parses this table: keep its first five columns)."""
    rows = []
    for batch, length, heads, s_q in MEASURED_SHAPES:
        shape = model.Shape("", "bf16", batch, length, heads, s_q)
        flops = model.step_flops(shape)
        for hz in CLOCKS_HZ:
            p = {lv: model.predict(shape, blocks["bf16"], lv, hz) for lv in LEVELS}
            mid = p["mid"]
            bound = {"chain": "the chain"}.get(mid["bound"], mid["bound"])
            rows.append(
                [
                    f"{batch} × {length} × {heads} × {s_q}",
                    f"{hz / 1e9:.2f} GHz",
                    f"{mid['us']:.0f}",
                    f"{mid['TB/s']:.2f}",
                    f"{flops / mid['us'] / 1e6:.0f}",
                    f"{p['low']['us']:.0f} … {p['high']['us']:.0f}",
                    f"{bound} ({mid['compute us']:.0f} / {mid['hbm us']:.0f} / "
                    f"{mid['l2 us']:.0f} µs)",
                ]
            )
    header = ["shape (batch × cache × heads × s_q)", "clock", "µs", "TB/s", "TFLOPS"]
    header += ["µs low … high", "bound by (compute / HBM / L2 µs, mid)"]
    return markdown(header, rows)


def summary_table(blocks: dict[str, KeyBlock]) -> str:
    """The figures later kernel changes quote, at the mid assumptions: the
    headline step, the tensor cores' share with two and four query tokens,
    the fp8 layouts against the 16-bit one, the sparse step."""

    def step(instance: str, heads: int, s_q: int, hz: float, sparse: bool = False) -> dict:
        keys, batch = (2048, 64) if sparse else (4096, 128)
        shape = model.Shape("", instance, batch, keys, heads, s_q, sparse)
        return model.predict(shape, blocks[instance], "mid", hz)

    rows = []
    clocks = " / ".join(f"{hz / 1e9:.2f}" for hz in CLOCKS_HZ)
    if "bf16" in blocks:
        head = [step("bf16", 128, 1, hz) for hz in CLOCKS_HZ]
        rows.append(
            [
                f"bf16, 128 × 4096 keys × 128 heads × 1 token, µs at {clocks} GHz",
                " / ".join(f"{h['us']:.0f}" for h in head)
                + " ("
                + " / ".join(f"{h['% HBM']:.0f} %" for h in head)
                + " of HBM; bound by "
                + " / ".join(h["bound"] for h in head)
                + ")",
            ]
        )
        for s_q in (2, 4):
            got = [step("bf16", 128, s_q, hz) for hz in CLOCKS_HZ]
            rows.append(
                [
                    f"bf16, 128 heads × {s_q} tokens, of the dense tensor peak at {clocks} GHz",
                    " / ".join(f"{g['% tensor']:.0f} %" for g in got)
                    + " ("
                    + " / ".join(f"{g['us']:.0f}" for g in got)
                    + " µs)",
                ]
            )
        for instance in ("bf16 fp8-flat", "bf16 fp8-grouped"):
            if instance not in blocks:
                continue
            for hz in CLOCKS_HZ:
                ratios = [
                    step("bf16", heads, 1, hz)["us"] / step(instance, heads, 1, hz)["us"]
                    for heads in (16, 64)
                ]
                rows.append(
                    [
                        f"{instance} against bf16, 16-64 heads × 1 token, {hz / 1e9:.2f} GHz",
                        f"{min(ratios):.2f}-{max(ratios):.2f}x",
                    ]
                )
    for instance in ("bf16 sparse", "bf16 fp8-grouped sparse"):
        if instance in blocks:
            got = [step(instance, 128, 1, hz, sparse=True) for hz in CLOCKS_HZ]
            rows.append(
                [
                    f"{instance}, 64 tokens × 128 heads × top-k 2048, µs at {clocks} GHz",
                    " / ".join(f"{g['us']:.0f}" for g in got)
                    + " (HBM "
                    + " / ".join(f"{g['hbm us']:.0f}" for g in got)
                    + " µs; bound by "
                    + " / ".join(g["bound"] for g in got)
                    + ")",
                ]
            )
    return markdown(["figure (mid assumptions)", "model"], rows)


def sections(report, blocks: dict[str, KeyBlock]) -> dict[str, str]:
    return {
        "counts": counts_table(report),
        "floors": floors_table(blocks),
        "producer": producer_table(blocks),
        "chain": chain_table(blocks),
        "landing": landing_table(blocks),
        "summary": summary_table(blocks),
        "assumptions": assumptions_table(),
        "predictions": measured_table(blocks),
        "grid": predictions_table(blocks),
    }


MARK = re.compile(r"(<!-- sass-report:(\w+) -->\n)(.*?)(<!-- /sass-report:\2 -->)", re.S)


def update_doc(path: Path, blocks: dict[str, str], command: str) -> list[str]:
    """Rewrites the marked blocks of `path`; returns the names it found."""
    found = []

    def replace(m: re.Match) -> str:
        found.append(m[2])
        body = blocks[m[2]] if m[2] != "command" else f"`{command}`"
        return f"{m[1]}{body}\n{m[4]}"

    text = MARK.sub(replace, path.read_text())
    path.write_text(text)
    return found
