// The description of a dense attention call (the 16-bit, fp8 and sharded
// operators): the arguments checked and turned into what the launch needs,
// or the call refused with one message.
#pragma once

#include <torch/types.h>

#include <cstdint>
#include <optional>

#include "api/params_builder.h"
#include "api/shard_positions.h"
#include "common/kv_cache_format.h"

// A call's arguments, as every dense operator takes them.
struct Dense_args {
  at::Tensor q;
  at::Tensor kcache;
  std::optional<at::Tensor> vcache;
  int64_t head_size_v;
  at::Tensor seqlens_k;
  at::Tensor block_table;
  double softmax_scale;
  bool is_causal;
  at::Tensor tile_scheduler_metadata;
  at::Tensor num_splits;
  // The fp8 operator's checks of the cache against the query and k_scale;
  // otherwise the 16-bit one's, which takes no k_scale, exactly as they are.
  bool fp8;
  std::optional<at::Tensor> k_scale;
  Shard_positions shard;
};

// The sizes of a call: the caller's, and the folded ones the kernels see.
struct Dense_sizes {
  int batch_size;        // sequences
  int caller_seqlen_q;   // query positions per sequence
  int caller_num_heads;  // query heads
  int head_size;         // query channels
  int num_blocks;        // cache pages
  int page_block_size;   // tokens per page
  int num_heads_k;
  int max_num_blocks_per_seq;  // block table columns
  int q_heads_per_head_k;
  int folded_rows;  // query rows per key head: positions x q_heads_per_head_k
  bool is_causal;   // as the kernels apply it: never for one query position
};

struct Dense_call {
  Attention_inputs in;  // the folded query, the caches as the kernels index them
  Dense_sizes sizes;
  Kv_cache_format format;
};

// Raises the first refusal of the call, in the order the operators have
// always checked.
Dense_call describe_dense_call(const Dense_args& args);
