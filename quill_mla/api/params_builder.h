// The attention record of both attention entry points, filled from the
// tensors as the kernels index them.
#pragma once

#include <torch/types.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "api/attention_results.h"
#include "api/checks.h"
#include "common/kv_cache_format.h"
#include "common/params.h"

// The inputs of one attention launch, after the fold and checks.
struct Attention_inputs {
  at::Tensor q;            // [sequences, rows, key heads, 576]: query heads folded into rows
  at::Tensor kcache;       // [pages, page tokens, key heads, key row]
  at::Tensor vcache;       // the key cache's first value channels, at its address
  at::Tensor seqlens_k;    // [sequences]: keys of each sequence
  at::Tensor block_table;  // [sequences, columns], int32, rows contiguous
  at::Tensor tile_scheduler_metadata;  // [partitions, TileSchedulerMetaDataSize]
  at::Tensor num_splits;               // [sequences + 1]
  // A shard's positions in the whole sequences (int32 [sequences]), or
  // empty: the cache is the whole sequence, or its offsets are 0.
  at::Tensor seqlens_k_global;
  at::Tensor kv_shard_offset;
};

// What the tensors do not say.
struct Attention_settings {
  int64_t q_heads_per_head_k;
  bool is_causal;
  double softmax_scale;
  // Pages a sequence may name (block table columns, or what its row of
  // slots spans in whole pages).
  int64_t max_num_blocks_per_seq;
  Kv_cache_format kv_cache_format;
  const float* k_scale_ptr;  // the flat fp8 layout's scale, or null
  int64_t kv_shard_stride;   // 1 where the cache is the whole sequence
};

inline Quill_fwd_mla_params attention_params(const Attention_inputs& in,
                                             const Attention_results& results,
                                             const Attention_settings& settings) {
  const at::Tensor& q = in.q;
  const at::Tensor& out = results.out;
  Quill_fwd_mla_params params = {};
  params.batch_size = static_cast<int32_t>(q.size(0));
  params.seqlen_q = static_cast<int32_t>(q.size(1));
  params.d_v = static_cast<int32_t>(out.size(3));
  params.num_heads = static_cast<int32_t>(q.size(2));
  params.head_ratio = 1;
  params.q_heads_per_head_k = static_cast<int32_t>(settings.q_heads_per_head_k);
  params.is_causal = settings.is_causal;
  params.softmax_scale = static_cast<float>(settings.softmax_scale);
  // The product in double, rounded once.
  params.softmax_scale_log2 = static_cast<float>(settings.softmax_scale * kLog2e);
  params.seqlens_k_ptr = in.seqlens_k.data_ptr<int32_t>();
  params.q_ptr = q.data_ptr();
  params.k_ptr = in.kcache.data_ptr();
  params.v_ptr = in.vcache.data_ptr();
  params.o_ptr = out.data_ptr();
  params.softmax_lse_ptr = results.softmax_lse.data_ptr<float>();
  params.q_batch_stride = q.stride(0);
  params.k_batch_stride = in.kcache.stride(0);
  params.o_batch_stride = out.stride(0);
  params.q_row_stride = q.stride(1);
  params.k_row_stride = in.kcache.stride(1);
  params.o_row_stride = out.stride(1);
  params.q_head_stride = q.stride(2);
  params.k_head_stride = in.kcache.stride(2);
  params.o_head_stride = out.stride(2);
  params.block_table_ptr = in.block_table.data_ptr<int32_t>();
  params.block_table_batch_stride = in.block_table.stride(0);
  params.page_block_size = static_cast<int32_t>(in.kcache.size(1));
  // Page indices are 32-bit: pages past 2^31 - 1 cannot be named, so the
  // bound of the check stays representable.
  params.num_blocks = static_cast<int32_t>(
      std::min<int64_t>(in.kcache.size(0), std::numeric_limits<int32_t>::max()));
  params.max_num_blocks_per_seq = static_cast<int32_t>(settings.max_num_blocks_per_seq);
  params.tile_scheduler_metadata_ptr = in.tile_scheduler_metadata.data_ptr<int32_t>();
  params.num_sm_parts = static_cast<int32_t>(in.tile_scheduler_metadata.size(0));
  params.num_splits_ptr = in.num_splits.data_ptr<int32_t>();
  params.num_split_slots = params.batch_size + params.num_sm_parts;
  params.softmax_lse_accum_ptr = results.softmax_lse_accum.data_ptr<float>();
  params.o_accum_ptr = results.out_accum.data_ptr<float>();
  params.kv_cache_format = settings.kv_cache_format;
  params.k_scale_ptr = settings.k_scale_ptr;
  params.seqlens_k_global_ptr =
      in.seqlens_k_global.defined() ? in.seqlens_k_global.data_ptr<int32_t>() : nullptr;
  params.kv_shard_offset_ptr =
      in.kv_shard_offset.defined() ? in.kv_shard_offset.data_ptr<int32_t>() : nullptr;
  params.kv_shard_stride = static_cast<int32_t>(settings.kv_shard_stride);
  return params;
}
