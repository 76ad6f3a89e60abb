// The operators' host implementations, bound by torch_binding.cpp.
#pragma once

#include <torch/types.h>

#include <optional>
#include <string>
#include <vector>

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, int64_t num_heads_per_head_k,
                                         int64_t num_heads_k);

std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache,
                                            const std::optional<at::Tensor>& vcache_,
                                            int64_t head_size_v, const at::Tensor& seqlens_k,
                                            const at::Tensor& block_table, double softmax_scale,
                                            bool is_causal_,
                                            const at::Tensor& tile_scheduler_metadata,
                                            const at::Tensor& num_splits);

// The fp8 key caches (flat e4m3 with its k_scale, or the grouped 656-byte
// rows): the same call with the cache's scale.
std::vector<at::Tensor> mha_fwd_kvcache_mla_fp8(
    at::Tensor& q, const at::Tensor& kcache, const std::optional<at::Tensor>& vcache_,
    int64_t head_size_v, const at::Tensor& seqlens_k, const at::Tensor& block_table,
    double softmax_scale, bool is_causal_, const at::Tensor& tile_scheduler_metadata,
    const at::Tensor& num_splits, const std::optional<at::Tensor>& k_scale);
// One rank's call over its shard of each sequence's cache: key j of
// sequence b is token j * kv_shard_stride + kv_shard_offset[b] (0 when
// absent) of a sequence of seqlens_k_global[b] tokens (seqlens_k when
// absent), which the causal mask aligns to; any cache format.
std::vector<at::Tensor> mha_fwd_kvcache_mla_sharded(
    at::Tensor& q, const at::Tensor& kcache, const std::optional<at::Tensor>& vcache_,
    int64_t head_size_v, const at::Tensor& seqlens_k, const at::Tensor& block_table,
    double softmax_scale, bool is_causal_, const at::Tensor& tile_scheduler_metadata,
    const at::Tensor& num_splits, const std::optional<at::Tensor>& k_scale,
    const std::optional<at::Tensor>& seqlens_k_global, int64_t kv_shard_stride,
    const std::optional<at::Tensor>& kv_shard_offset);
// Sparse decode: per query token, attention over the cache slots of its
// index row (-1 skipped; the first topk_length entries when given).
std::vector<at::Tensor> mha_fwd_sparse_kvcache_mla(const at::Tensor& q, const at::Tensor& kcache,
                                                   const at::Tensor& indices,
                                                   const std::optional<at::Tensor>& topk_length,
                                                   double softmax_scale);
// Writes kcache in place; returns nothing.
void write_kv_cache(const at::Tensor& kv_latent, const at::Tensor& k_rope, at::Tensor& kcache,
                    const at::Tensor& slot_mapping, const std::optional<at::Tensor>& k_scale);
// Merges attention results of the same query rows over disjoint key sets
// (out and its natural-log lse per part) into one out and lse.
std::vector<at::Tensor> merge_attention_states(at::TensorList outs, at::TensorList lses);

// The refusal of a call's key cache by `operator_name` (mha_fwd_kvcache_mla,
// routed as the stable operator routes it, or mha_fwd_sparse_kvcache_mla),
// from the tensors' metadata: empty when served. Tensor-free, so that the
// fake kernels ask it (api/cache_formats.h).
std::string cache_refusal(const std::string& operator_name, at::ScalarType q_dtype,
                          at::ScalarType kcache_dtype, int64_t row, at::Device kcache_device,
                          std::optional<at::ScalarType> k_scale_dtype, int64_t k_scale_numel,
                          std::optional<at::Device> k_scale_device);
// Whether a dense call takes the 16-bit operator rather than the fp8 one.
bool takes_16_bit_operator(at::ScalarType q_dtype, at::ScalarType kcache_dtype, int64_t row,
                           bool has_k_scale);
