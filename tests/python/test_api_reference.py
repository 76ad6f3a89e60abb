"""docs/api.md, the API reference, is the rendering of the docstrings of the
package under test (scripts/api_reference.py): a docstring or signature
edit comes with the page it changes."""

from __future__ import annotations

import importlib.util
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "api_reference.py"


def load_script():
    found = importlib.util.spec_from_file_location("api_reference", SCRIPT)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_api_reference_matches_the_docstrings() -> None:
    script = load_script()
    assert script.PAGE.read_text() == script.render(), (
        "docs/api.md is stale: run python scripts/api_reference.py"
    )
