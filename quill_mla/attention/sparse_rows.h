// Row-address policy of the producer's key-tile load for sparse attention:
// the key rows of a "sequence" are the cache slots an index list names, one
// slot (page x page_block_size + offset) per row, rather than consecutive
// tokens of a block-table row. The storage-format policy and the stages
// after the tile see the same tile as for the paged cache.
//
// The list the kernel reads is the compacted one (sparse_indices/sparse_indices.h):
// the valid slots of one query token first, -1 and entries past its count
// dropped, so that the rows past the count are the sequence's tail, which the
// load lands as zeros and the score stage masks like any sequence end. The
// list's row stride stands in for the block table's, its length in tokens
// for the block table's columns x page size.
#pragma once

#include <cstdint>

#include "common/check.h"
#include "common/params.h"
#include "quill_platform/device.h"

namespace quill {

template <int kRows>
struct Sparse_key_rows {
  int page[kRows];
  int in_page[kRows];

  // Reads the slots of rows rows[m] of key block `n_block` from the index
  // row `slots` (the block-table pointer of the sequence). Rows at or past
  // `valid_rows` read no entry and get slot 0, which the load never reads.
  // Every slot read must lie in the cache: checked here, where it is read,
  // so a list that was not made by the compaction cannot reach outside it.
  __device__ __forceinline__ static Sparse_key_rows read(const Quill_fwd_mla_params& params,
                                                         const int* slots, int n_block,
                                                         const int (&rows)[kRows], int valid_rows) {
    Sparse_key_rows located;
    const int first = n_block * kScheduleBlockSize;
    const int64_t num_slots = int64_t(params.num_blocks) << params.page_block_size_log2;
    bool slots_inside_cache = true;
    CUTE_UNROLL
    for (int m = 0; m < kRows; ++m) {
      const int slot = rows[m] < valid_rows ? slots[first + rows[m]] : 0;
      slots_inside_cache = slots_inside_cache && slot >= 0 && slot < num_slots;
      located.page[m] = slot >> params.page_block_size_log2;
      located.in_page[m] = slot & (params.page_block_size - 1);
    }
    QUILL_DEVICE_CHECK(slots_inside_cache);
    return located;
  }

  // Offset of the thread's m-th row from the key head's base, in elements of
  // the cache.
  __device__ __forceinline__ int64_t offset(const Quill_fwd_mla_params& params, int, int m,
                                            int) const {
    return page[m] * params.k_batch_stride + int64_t(in_page[m]) * params.k_row_stride;
  }
};

}  // namespace quill
