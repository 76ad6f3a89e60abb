"""The extension modules, their operator namespaces and schemas, and routing."""

from __future__ import annotations

import re

import pytest
import torch

import quill_mla
from quill_mla import _build

SCHEMAS = {
    "get_mla_metadata": (
        "get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]"
    ),
    "mha_fwd_kvcache_mla": (
        "mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor? vcache_, int head_size_v, "
        "Tensor! seqlens_k, Tensor! block_table, float softmax_scale, bool is_causal_, "
        "Tensor! tile_scheduler_metadata, Tensor! num_splits) -> Tensor[]"
    ),
    "mha_fwd_sparse_kvcache_mla": (
        "mha_fwd_sparse_kvcache_mla(Tensor q, Tensor kcache, Tensor indices, Tensor? topk_length, "
        "float softmax_scale) -> Tensor[]"
    ),
    "write_kv_cache": (
        "write_kv_cache(Tensor kv_latent, Tensor k_rope, Tensor(a!) kcache, Tensor slot_mapping, "
        "Tensor? k_scale) -> ()"
    ),
    "mha_fwd_kvcache_mla_sharded": (
        "mha_fwd_kvcache_mla_sharded(Tensor! q, Tensor! kcache, Tensor? vcache_, int head_size_v, "
        "Tensor! seqlens_k, Tensor! block_table, float softmax_scale, bool is_causal_, "
        "Tensor! tile_scheduler_metadata, Tensor! num_splits, Tensor? k_scale, "
        "Tensor? seqlens_k_global, int kv_shard_stride, Tensor? kv_shard_offset) -> Tensor[]"
    ),
    "merge_attention_states": ("merge_attention_states(Tensor[] outs, Tensor[] lses) -> Tensor[]"),
}

NAMESPACES = [
    pytest.param(name, id=kind)
    for kind, name in (("cuda", _build.CUDA_MODULE), ("emulated", _build.EMULATED_MODULE))
    if name is not None
]


def test_both_builds_are_present() -> None:
    assert _build.CUDA_MODULE is not None, "the CUDA build must compile and import everywhere"
    assert _build.EMULATED_MODULE is not None
    assert re.fullmatch(r"_quill_mla_[0-9a-z]{13}", _build.CUDA_MODULE)
    assert re.fullmatch(r"_quill_mla_emu_[0-9a-z]{13}", _build.EMULATED_MODULE)


@pytest.mark.parametrize("namespace", NAMESPACES)
@pytest.mark.parametrize("operator", sorted(SCHEMAS))
def test_schema_is_registered_exactly(namespace: str, operator: str) -> None:
    registered = getattr(getattr(torch.ops, namespace), operator).default._schema
    assert registered == torch._C.parse_schema(f"{namespace}::{SCHEMAS[operator]}")


@pytest.mark.parametrize("namespace", NAMESPACES)
def test_module_object_carries_nothing(namespace: str) -> None:
    module = __import__(f"quill_mla.{namespace}", fromlist=["_"])
    assert module.__name__.endswith(namespace)
    assert [n for n in dir(module) if not n.startswith("__")] == []


def test_cuda_build_refuses_host_tensors_in_the_dispatcher() -> None:
    seqlens = torch.zeros(3, dtype=torch.int32)
    with pytest.raises(NotImplementedError, match="CPU"):
        quill_mla.cuda_ops.get_mla_metadata(seqlens, 128, 1)
    kcache = torch.zeros(2, 64, 1, 576, dtype=torch.bfloat16)
    meta = torch.zeros(1, 8, dtype=torch.int32)
    with pytest.raises(NotImplementedError, match="CPU"):
        quill_mla.cuda_ops.mha_fwd_kvcache_mla(
            torch.zeros(3, 1, 16, 576, dtype=torch.bfloat16),
            kcache,
            None,
            512,
            seqlens,
            torch.zeros(3, 2, dtype=torch.int32),
            0.1,
            False,
            meta,
            torch.zeros(4, dtype=torch.int32),
        )


def test_results_are_a_list_of_tensors(backend) -> None:
    seqlens = torch.tensor([100, 2000], dtype=torch.int32, device=backend.device)
    results = backend.ops.get_mla_metadata(seqlens, 128, 1)
    assert isinstance(results, list) and len(results) == 2
    assert all(isinstance(t, torch.Tensor) for t in results)


def test_package_routes_by_device() -> None:
    assert quill_mla._ops.ops_for(torch.empty(0)) is quill_mla.emulated_ops
    # No build runs on meta: a meta call is a trace, which the fake kernels
    # answer with the results' shapes.
    with pytest.raises(ValueError, match="meta"):
        quill_mla._ops.ops_for(torch.zeros(2, dtype=torch.int32, device="meta"))
    metadata, num_splits = quill_mla.get_mla_metadata(
        torch.zeros(2, dtype=torch.int32, device="meta"), 1, 1
    )
    assert metadata.device.type == num_splits.device.type == "meta"
    assert num_splits.shape == (3,)


def test_emulated_device_settings_round_trip() -> None:
    try:
        quill_mla.emulator.set_device(multiprocessor_count=78, compute_capability=(9, 0))
        assert quill_mla.emulator.device() == (78, (9, 0))
    finally:
        quill_mla.emulator.set_device()
    assert quill_mla.emulator.device() == (132, (9, 0))
