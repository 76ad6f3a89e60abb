"""The installed package: its PyTorch pin, the refusal of another PyTorch, and
a CUDA module that fails to load. The import cases run in a fresh interpreter,
since the package is already imported here."""

from __future__ import annotations

import importlib.metadata
import subprocess
import sys
import textwrap

import torch

import quill_mla
from quill_mla import _build


def run_python(source: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)],
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_wheel_requires_the_pytorch_it_was_built_against() -> None:
    release = torch.__version__.split("+")[0]
    assert _build.TORCH_VERSION.split("+")[0] == release
    assert importlib.metadata.requires("quill-mla") == [f"torch=={release}"]


def test_import_refuses_another_pytorch_naming_both_versions() -> None:
    result = run_python(
        """
        import torch
        torch.__version__ = "2.13.0+cu126"
        import quill_mla
        """
    )
    assert result.returncode != 0
    message = result.stderr.strip().splitlines()[-1]
    assert message.startswith("ImportError: quill_mla was built against PyTorch ")
    assert _build.TORCH_VERSION in message and "2.13.0+cu126 is installed" in message


def test_cuda_module_that_fails_to_load_leaves_the_emulated_device_working() -> None:
    result = run_python(
        f"""
        import importlib.abc, sys, warnings

        class Unloadable(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path, target=None):
                if name == "quill_mla.{_build.CUDA_MODULE}":
                    raise ImportError("libcuda.so.1: cannot open shared object file")

        sys.meta_path.insert(0, Unloadable())
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import quill_mla
        print([str(w.message) for w in caught if w.category is RuntimeWarning])
        assert quill_mla.cuda_ops is None
        import torch
        seqlens = torch.tensor([100, 2000], dtype=torch.int32)
        metadata, num_splits = torch.ops.quill_mla.get_mla_metadata(seqlens, 128, 1)
        print(metadata.shape[0], num_splits.tolist())
        try:
            quill_mla._ops.ops_for_device_type("cuda")
        except RuntimeError as error:
            print(error)
        """
    )
    assert result.returncode == 0, result.stderr
    warned, schedule, refusal = result.stdout.strip().splitlines()
    reason = "quill_mla's CUDA build failed to load: libcuda.so.1: cannot open shared object file"
    assert warned == repr([reason])
    assert schedule == "66 [0, 2, 34]"
    assert refusal == reason


def test_version_is_set() -> None:
    assert quill_mla.__version__ == importlib.metadata.version("quill-mla") != "0+unknown"
