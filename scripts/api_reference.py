"""Writes docs/api.md, the API reference, from the docstrings of the installed
package: the functions of ``quill_mla`` and the settings of
``quill_mla.emulator``, each with its signature as help() shows it.

    python scripts/api_reference.py           # rewrites docs/api.md
    python scripts/api_reference.py --check   # exits 1 when docs/api.md is stale

The Python tests compare the page with a fresh rendering (test_api_reference.py),
so that a docstring edit comes with the page it changes.
"""

from __future__ import annotations

import argparse
import inspect
import sys
import typing
from collections.abc import Callable
from pathlib import Path
from types import ModuleType

PAGE = Path(__file__).resolve().parents[1] / "docs" / "api.md"

HEADER = """\
# API reference

Generated from the docstrings by `python scripts/api_reference.py`; edit the
docstrings, not this page. The tests check that it matches the code.
"""


def _signature(function: Callable[..., object]) -> str:
    # Evaluated annotations, as help() shows them (a module with postponed
    # annotations would otherwise give quoted strings).
    return str(inspect.signature(function, eval_str=True))


def _function(module_name: str, function: Callable[..., object]) -> str:
    doc = inspect.getdoc(function) or ""
    return (
        f"### `{module_name}.{function.__name__}`\n\n"
        f"```python\n{function.__name__}{_signature(function)}\n```\n\n"
        f"```text\n{doc}\n```\n"
    )


def _record(module_name: str, record: type) -> str:
    doc = inspect.getdoc(record) or ""
    fields = getattr(record, "_fields", ())
    lines = [f"### `{module_name}.{record.__name__}`\n", f"{doc}\n"]
    annotations = typing.get_type_hints(record)
    for field in fields:
        kind = inspect.formatannotation(annotations[field])
        lines.append(f"- `{field}: {kind}`")
    return "\n".join(lines) + "\n"


def _public(module: ModuleType) -> list[object]:
    names = getattr(module, "__all__", None) or [n for n in vars(module) if not n.startswith("_")]
    return [getattr(module, n) for n in sorted(names)]


def _section(title: str, module: ModuleType) -> str:
    parts = [f"## {title}\n", f"```text\n{inspect.getdoc(module)}\n```\n"]
    for item in _public(module):
        if inspect.isfunction(item) and item.__module__.startswith(module.__name__.split(".")[0]):
            parts.append(_function(module.__name__, item))
        elif inspect.isclass(item) and item.__module__ == module.__name__:
            parts.append(_record(module.__name__, item))
    return "\n".join(parts)


def render() -> str:
    """The page, from the package that ``import quill_mla`` finds."""
    # The installed package, imported when a page is rendered.
    import quill_mla
    from quill_mla import emulator

    return "\n".join(
        [
            HEADER,
            _section("`quill_mla`", quill_mla),
            _section("`quill_mla.emulator`", emulator),
        ]
    )


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="fail if docs/api.md is stale")
    args = parser.parse_args(argv)
    page = render()
    if args.check:
        if not PAGE.is_file() or PAGE.read_text() != page:
            print(f"{PAGE} is stale: run python scripts/api_reference.py", file=sys.stderr)
            return 1
        return 0
    PAGE.write_text(page)
    return 0


if __name__ == "__main__":
    sys.exit(main())
