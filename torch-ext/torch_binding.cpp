// Registers the operators with PyTorch's dispatcher while the library
// loads, and gives Python a module entry so the library can be imported.
// QUILL_MODULE_NAME (set by the build) is both the module name and the
// operator namespace.

#include "torch_binding.h"

#include <Python.h>
#include <torch/library.h>

#include "quill_platform/dispatch_key.h"

#define QUILL_STRINGIFY_(x) #x
#define QUILL_STRINGIFY(x) QUILL_STRINGIFY_(x)
#define QUILL_CONCAT_(a, b) a##b
#define QUILL_CONCAT(a, b) QUILL_CONCAT_(a, b)
// Expands the namespace macro before TORCH_LIBRARY pastes it.
#define QUILL_TORCH_LIBRARY(ns, m) TORCH_LIBRARY(ns, m)

QUILL_TORCH_LIBRARY(QUILL_MODULE_NAME, ops) {
  ops.def(
      "get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> "
      "Tensor[]");
  ops.impl("get_mla_metadata", torch::dispatch(QUILL_DISPATCH_KEY, TORCH_FN(get_mla_metadata)));
  ops.def(
      "mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor? vcache_, int head_size_v, "
      "Tensor! seqlens_k, Tensor! block_table, float softmax_scale, bool is_causal_, "
      "Tensor! tile_scheduler_metadata, Tensor! num_splits) -> Tensor[]");
  ops.impl("mha_fwd_kvcache_mla",
           torch::dispatch(QUILL_DISPATCH_KEY, TORCH_FN(mha_fwd_kvcache_mla)));
  // The fp8 key caches go through a sibling operator rather than a new
  // argument of the one above, whose schema (and its refusal of a key dtype
  // other than the query's) callers of the 16-bit path rely on exactly; the
  // sibling takes the same arguments and the flat layout's k_scale.
  ops.def(
      "mha_fwd_kvcache_mla_fp8(Tensor! q, Tensor! kcache, Tensor? vcache_, int head_size_v, "
      "Tensor! seqlens_k, Tensor! block_table, float softmax_scale, bool is_causal_, "
      "Tensor! tile_scheduler_metadata, Tensor! num_splits, Tensor? k_scale) -> Tensor[]");
  ops.impl("mha_fwd_kvcache_mla_fp8",
           torch::dispatch(QUILL_DISPATCH_KEY, TORCH_FN(mha_fwd_kvcache_mla_fp8)));
  // Context parallelism: a third sibling for a call over one shard of each
  // sequence, so that neither schema above changes.
  ops.def(
      "mha_fwd_kvcache_mla_sharded(Tensor! q, Tensor! kcache, Tensor? vcache_, int head_size_v, "
      "Tensor! seqlens_k, Tensor! block_table, float softmax_scale, bool is_causal_, "
      "Tensor! tile_scheduler_metadata, Tensor! num_splits, Tensor? k_scale, "
      "Tensor? seqlens_k_global, int kv_shard_stride, Tensor? kv_shard_offset) -> Tensor[]");
  ops.impl("mha_fwd_kvcache_mla_sharded",
           torch::dispatch(QUILL_DISPATCH_KEY, TORCH_FN(mha_fwd_kvcache_mla_sharded)));
  ops.def(
      "mha_fwd_sparse_kvcache_mla(Tensor q, Tensor kcache, Tensor indices, Tensor? topk_length, "
      "float softmax_scale) -> Tensor[]");
  ops.impl("mha_fwd_sparse_kvcache_mla",
           torch::dispatch(QUILL_DISPATCH_KEY, TORCH_FN(mha_fwd_sparse_kvcache_mla)));
  ops.def(
      "write_kv_cache(Tensor kv_latent, Tensor k_rope, Tensor(a!) kcache, Tensor slot_mapping, "
      "Tensor? k_scale) -> ()");
  ops.impl("write_kv_cache", torch::dispatch(QUILL_DISPATCH_KEY, TORCH_FN(write_kv_cache)));
  // Questions about a key cache that need no tensor, one kernel for every
  // device: the fake kernels ask them, so that a trace refuses what a call
  // refuses, in the same words.
  ops.def(
      "cache_refusal(str operator_name, ScalarType q_dtype, ScalarType kcache_dtype, int row, "
      "Device kcache_device, ScalarType? k_scale_dtype, int k_scale_numel, "
      "Device? k_scale_device) -> str",
      TORCH_FN(cache_refusal));
  ops.def(
      "takes_16_bit_operator(ScalarType q_dtype, ScalarType kcache_dtype, int row, "
      "bool has_k_scale) -> bool",
      TORCH_FN(takes_16_bit_operator));
  ops.def("merge_attention_states(Tensor[] outs, Tensor[] lses) -> Tensor[]");
  ops.impl("merge_attention_states",
           torch::dispatch(QUILL_DISPATCH_KEY, TORCH_FN(merge_attention_states)));
}

static PyModuleDef quill_module = {
    PyModuleDef_HEAD_INIT,
    QUILL_STRINGIFY(QUILL_MODULE_NAME),
    nullptr,
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyMODINIT_FUNC QUILL_CONCAT(PyInit_, QUILL_MODULE_NAME)() {
  return PyModule_Create2(&quill_module, 3);
}
