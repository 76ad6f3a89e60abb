// The sizes and strides of an attention record over contiguous test buffers:
// one key head, its query heads folded into the rows. Pointers, the scale,
// the schedule and the bounds are each test's own.
#pragma once

#include <cstdint>

#include "common/params.h"

// q [batch_size][rows][576], a cache of pages [page][page_block_size][576]
// and out [batch_size][rows][512].
inline Quill_fwd_mla_params one_head_params(int batch_size, int rows, int page_block_size) {
  Quill_fwd_mla_params p{};
  p.batch_size = batch_size;
  p.seqlen_q = rows;
  p.d_v = kHeadSizeV;
  p.num_heads = 1;
  p.head_ratio = 1;
  p.q_heads_per_head_k = rows;
  p.q_batch_stride = int64_t{rows} * kHeadSize;
  p.q_row_stride = p.q_head_stride = kHeadSize;
  p.k_batch_stride = int64_t{page_block_size} * kHeadSize;
  p.k_row_stride = p.k_head_stride = kHeadSize;
  p.o_batch_stride = int64_t{rows} * kHeadSizeV;
  p.o_row_stride = p.o_head_stride = kHeadSizeV;
  p.page_block_size = page_block_size;
  return p;
}
