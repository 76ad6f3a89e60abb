// The two parameter records handed from the entry points through the
// launchers to the kernels (by value, as their only argument), and the
// constants they share. Plain aggregates: no constructors, no owned memory.
// Strides count elements of the pointed-to type; sizes are 32-bit.
#pragma once

#include <cstdint>

#include "common/kv_cache_format.h"

inline constexpr int TileSchedulerMetaDataSize = 8;  // int32 values per schedule row
inline constexpr int MaxBatchSize = 4096;            // exclusive bound of a schedule's batch
inline constexpr int kHeadSize = 576;                // query/key head size
inline constexpr int kHeadSizeV = 512;               // value head size: first 512 key channels
inline constexpr int kScheduleBlockSize = 64;        // key block length in tokens
inline constexpr int kScheduleBlockSizeLog2 = 6;
static_assert(kScheduleBlockSize == 1 << kScheduleBlockSizeLog2);
// Cache pages hold a power of two of tokens, up to this many.
inline constexpr int kMaxPageBlockSize = 256;
inline constexpr int kFixedOverheadNumBlocks = 5;  // schedule cost of starting a piece
// Partitions of a schedule: the split capacity of the largest combine instance.
inline constexpr int kMaxSmParts = 160;

// Attention and combine kernels.
struct Quill_fwd_mla_params {
  // Sequences of the launch: the caller's batch on the paged path; on the
  // sparse path, the caller's query tokens (each its own one-position
  // sequence).
  int32_t batch_size;
  // Folded query rows per key head: the caller's query length x the query
  // heads per key head (on the sparse path, those heads alone).
  int32_t seqlen_q;
  int32_t d_v;        // value channels: the first d_v channels of each key row
  int32_t num_heads;  // key/value heads, not query heads: those are folded into rows
  // Key head of kernel head h is h / head_ratio; the entry points fold the
  // query heads into rows, so this is 1.
  int32_t head_ratio;
  int32_t q_heads_per_head_k;
  bool is_causal;
  float softmax_scale;
  float softmax_scale_log2;

  // Keys of each sequence; on the sparse path, the valid index entries of
  // each query token.
  int32_t* seqlens_k_ptr;
  // Indexed [sequence][row][key head][channel] through the strides below.
  void* q_ptr;  // the folded query, 576 channels
  void* k_ptr;
  void* v_ptr;             // the key cache itself (its first d_v channels)
  void* o_ptr;             // folded like q, d_v channels
  float* softmax_lse_ptr;  // [sequence][key head][row], contiguous

  // The value cache is read through the key strides: it is the key cache.
  int64_t q_batch_stride;
  int64_t k_batch_stride;  // between pages
  int64_t o_batch_stride;
  int64_t q_row_stride;
  int64_t k_row_stride;  // between the tokens of a page
  int64_t o_row_stride;
  int64_t q_head_stride;
  int64_t k_head_stride;
  int64_t o_head_stride;

  // Pages of each sequence; on the sparse path, the compacted cache slots of
  // each query token, in rows of whole largest pages.
  int32_t* block_table_ptr;
  int64_t block_table_batch_stride;
  int32_t page_block_size;  // tokens per page
  // Bounds of the device-side checks of the caller's values: pages of the
  // key cache (page indices are 32-bit, so at most INT32_MAX count), columns
  // of the block table, and split slots of the work buffers.
  int32_t num_blocks;
  // Block table columns; on the sparse path, a slot row's length in pages.
  int32_t max_num_blocks_per_seq;
  int32_t num_split_slots;

  int32_t* tile_scheduler_metadata_ptr;
  int32_t num_sm_parts;
  int32_t* num_splits_ptr;

  float* softmax_lse_accum_ptr;
  float* o_accum_ptr;

  // log2 of page_block_size; the launcher sets it.
  int32_t page_block_size_log2;
  // How key rows are stored (strides of a fp8 cache count bytes), and the
  // flat fp8 layout's one float32 scale, on the device.
  Kv_cache_format kv_cache_format;
  const float* k_scale_ptr;

  // A cache that holds one shard of each sequence (context parallelism):
  // key j of sequence b is token j * kv_shard_stride + kv_shard_offset_ptr[b]
  // (offset 0 where the pointer is null) of the whole sequence, whose key
  // length is seqlens_k_global_ptr[b]; the causal mask aligns the queries to
  // the end of the whole sequence. Null seqlens_k_global_ptr: the cache is
  // the whole sequence (stride and offsets unread).
  const int32_t* seqlens_k_global_ptr;
  const int32_t* kv_shard_offset_ptr;
  int32_t kv_shard_stride;
};

// Schedule kernel.
struct Mla_metadata_params {
  int32_t* seqlens_k_ptr;
  int32_t* tile_scheduler_metadata_ptr;
  int32_t* num_splits_ptr;
  // Sequences: the caller's batch, or the query tokens on the sparse path.
  int32_t batch_size;
  int32_t block_size_n;
  int32_t fixed_overhead_num_blocks;
  int32_t num_sm_parts;
};
