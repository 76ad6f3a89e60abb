// A piece of an attention block's work as both roles and the epilogue see
// it: which query rows and key blocks, and where the result goes.
#pragma once

#include "quill_platform/device.h"
#include "schedule/schedule_row.h"

namespace quill {

// Key blocks [n_block_min, n_block_max) of sequence `batch` (seqlen_k keys)
// for query block m_block (64 folded query rows) of query head `head`. A
// whole piece (the sequence's only split) is written to the output; any
// other to its split's work-buffer slot, n_split_idx of the sequence's.
struct Piece {
  int batch;
  int m_block;
  int head;
  int seqlen_k;
  int n_block_min;
  int n_block_max;
  int n_split_idx;
  bool whole;

  // No key block: the roles skip their loops, and the epilogue writes the
  // rows of a sequence with no key.
  __device__ __forceinline__ bool empty() const { return n_block_max <= n_block_min; }
};

// The piece of a block's query rows (m_block, head) that the schedule gives
// sequence `batch`.
__device__ __forceinline__ Piece piece_of(const Schedule_piece& scheduled, int batch, int m_block,
                                          int head) {
  return {batch,
          m_block,
          head,
          scheduled.seqlen_k,
          scheduled.n_block_min,
          scheduled.n_block_max,
          scheduled.n_split_idx,
          scheduled.whole};
}

}  // namespace quill
