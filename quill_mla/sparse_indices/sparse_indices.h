// The index lists of sparse attention, made into the form the attention
// kernel walks: per query token, its valid cache slots first (in their
// order, repeats kept), and their count, which is the key length the
// schedule and the kernel take for that token.
#pragma once

#include <cstdint>

#include "common/launch_status.h"
#include "quill_platform/runtime.h"

struct Sparse_indices_params {
  const int32_t* indices_ptr;  // [rows, topk], row stride indices_row_stride
  int64_t indices_row_stride;
  // Valid entries per row ([rows]), or null: all topk of them.
  const int32_t* topk_length_ptr;
  int32_t* slots_ptr;  // [rows, slots_row_stride], the compacted slots
  int64_t slots_row_stride;
  int32_t* counts_ptr;  // [rows]
  int32_t rows;         // batch x query tokens
  int32_t topk;
  // Slots of the cache: num_blocks x page_block_size.
  int64_t num_slots;
};

// Queues the compaction. An entry below -1 or at num_slots or beyond (among a
// row's first topk_length), or a topk_length outside [0, topk], fails the
// kernel's device check. Returns why not when the record is malformed
// (nothing is queued) or the launch is refused.
Launch_status compact_sparse_indices_func(const Sparse_indices_params& params, cudaStream_t stream);
