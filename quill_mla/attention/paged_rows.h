// Row-address policy of the producer's key-tile load: where the key rows of
// one 64-token key block live in the cache. The storage-format policy
// (attention/key_formats.h) decides which rows of a block a producer
// thread moves; this one where each of them starts.
//
// The paged cache: column j of a sequence's block-table row names the page
// that holds its tokens [j p, (j + 1) p), for a page size p that is a power of
// two from 1 to 256 tokens and a runtime value (its log2 is in the record), so
// that one kernel serves every page size. Key blocks stay 64 tokens: a block
// spans 64 / p pages when p < 64, and a page holds p / 64 blocks when p > 64.
#pragma once

#include <cstdint>

#include "common/params.h"
#include "quill_platform/device.h"
#include "schedule/schedule_row.h"

namespace quill {

// The pages of the rows one producer thread moves of one key block, read from
// the block table a block ahead of the copies (kRows of them, at block rows
// rows[m]).
template <int kRows>
struct Paged_key_rows {
  int page[kRows];

  // Reads the pages of rows rows[m] of key block `n_block`. Rows at or past
  // `valid_rows` (past the sequence's end) read no table entry and get page
  // 0, which the load never reads: for pages shorter than a block, their
  // columns may lie past the block-table row. When a page holds the whole
  // block, every row reads the same entry.
  __device__ __forceinline__ static Paged_key_rows read(const Quill_fwd_mla_params& params,
                                                        const int* block_table, int n_block,
                                                        const int (&rows)[kRows], int valid_rows) {
    Paged_key_rows located;
    const int first_token = n_block * kScheduleBlockSize;
    CUTE_UNROLL
    for (int m = 0; m < kRows; ++m) {
      located.page[m] = rows[m] < valid_rows
                            ? block_table[(first_token + rows[m]) >> params.page_block_size_log2]
                            : 0;
    }
    int lowest = located.page[0];
    int highest = located.page[0];
    CUTE_UNROLL
    for (int m = 1; m < kRows; ++m) {
      lowest = located.page[m] < lowest ? located.page[m] : lowest;
      highest = located.page[m] > highest ? located.page[m] : highest;
    }
    check_pages(params, n_block, lowest, highest);
    return located;
  }

  // Offset of block row `row` (the thread's m-th) from the key head's base,
  // in elements of the cache.
  __device__ __forceinline__ int64_t offset(const Quill_fwd_mla_params& params, int n_block, int m,
                                            int row) const {
    const int in_page = (n_block * kScheduleBlockSize + row) & (params.page_block_size - 1);
    return page[m] * params.k_batch_stride + int64_t(in_page) * params.k_row_stride;
  }
};

}  // namespace quill
