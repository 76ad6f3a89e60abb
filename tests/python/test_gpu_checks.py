"""The part of scripts/run_gpu_checks.sh that runs without a GPU: the
cross-check harness (the emulated device against itself in another thread
order, both held to the float64 reference), the sanitizer command lines and
the table of predictions beside measured figures."""

from __future__ import annotations

import importlib
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


def _load(name: str):
    """Imports a script of scripts/ as a module (the scripts are no package)."""
    scripts = str(REPO / "scripts")
    if scripts not in sys.path:
        sys.path.insert(0, scripts)
    return importlib.import_module(name)


gpu_checks = _load("gpu_checks")
primitive_checks = _load("primitive_checks")


def _has_gpu() -> bool:
    if shutil.which("nvidia-smi") is None:
        return False
    listing = subprocess.run(["nvidia-smi", "-L"], capture_output=True, text=True)
    return listing.returncode == 0 and listing.stdout.startswith("GPU ")


@pytest.mark.skipif(_has_gpu(), reason="with a GPU the script runs the full checks")
def test_without_a_gpu_the_script_checks_what_it_can_and_succeeds() -> None:
    env = {**os.environ, "QUILL_MLA_VENV": str(Path(sys.executable).parents[1])}
    done = subprocess.run(
        ["bash", str(REPO / "scripts" / "run_gpu_checks.sh")],
        capture_output=True,
        text=True,
        env=env,
        timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    out = done.stdout
    assert "no GPU on this machine" in out
    assert "checks ran on the emulated device" in out or "without the C++ tests" in out
    for shape in gpu_checks.SHAPES:
        assert f"cross-check {shape.name}" in out
    assert "both within the reference tolerance" in out
    for tool in gpu_checks.SANITIZER_TOOLS:
        assert out.count(f"compute-sanitizer --tool {tool} ") == len(gpu_checks.SHAPES) + 1
    assert "128 × 4096 × 128 × 1" in out


def test_every_predicted_shape_has_a_row_per_clock() -> None:
    rows = gpu_checks.predictions(gpu_checks.PERFORMANCE.read_text())
    shapes = {(int(r["batch"]), int(r["len"]), int(r["heads"]), int(r["sq"])) for r in rows}
    assert shapes == set(gpu_checks.PREDICTED_SHAPES)
    assert sorted({r["clock"] for r in rows}) == ["1.83", "1.98"]
    assert len(rows) == 2 * len(shapes)


def test_measured_figures_stand_beside_their_prediction(tmp_path, capsys) -> None:
    grid = tmp_path / "decode_grid.json"
    row = {"implementation": "quill_mla", "batch": 128, "cache_len": 4096, "heads": 16}
    measured = {**row, "s_q": 1, "median_ms": 0.25, "gbps": 2434.0, "tflops": 73.1}
    baseline = {**measured, "implementation": "pytorch", "median_ms": 9.0}
    grid.write_text(json.dumps({"rows": [baseline, measured]}))
    gpu_checks.print_predictions(grid)
    lines = [ln for ln in capsys.readouterr().out.splitlines() if "128 × 4096 × 16 × 1" in ln]
    assert len(lines) == 2
    assert all("/ 250" in ln and "/ 2.43" in ln and "/ 73" in ln for ln in lines)


def test_primitive_results_are_compared_word_for_word() -> None:
    emulated = {"pack": ["3f803f80", "00000000"], "vote": ["1", "1"], "zfill": ["0"]}
    cuda = {"pack": ["3f803f80", "80000000"], "vote": ["1", "1"]}
    report = primitive_checks.compare(emulated, cuda)
    assert report == [
        "pack: DIFFERS at word 1: GPU 80000000, emulated 00000000",
        "vote: same on both devices (2 words)",
        "zfill: missing on the GPU",
    ]
    assert primitive_checks.compare({"vote": ["1"]}, {"vote": ["1", "0"]}) == [
        "vote: DIFFERS at 2 words on the GPU, 1 emulated"
    ]
