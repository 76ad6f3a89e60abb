// What the attention kernel reads of the caller's schedule, key lengths and
// block table, with the checks that keep a wrong or stale value from turning
// into an access outside the caller's tensors. The host cannot see these
// values without waiting for the device, so they are checked where they are
// read: a handful of integer compares per piece or per key block. A failed
// check is a device-side assertion; the thread never goes on with the value.
#pragma once

#include "quill_check.h"
#include "quill_fwd_mla_params.h"
#include "quill_platform/device.h"

namespace quill {

// A schedule row: the partition's span over the batch and its first split.
struct Schedule_span {
  int first_idx;
  int first_token;
  int last_idx;
  int last_token_end;
  int first_split_idx;
};

// Row `part` of the schedule. A partition that got no sequence has
// first_idx == last_idx + 1 (after the whole batch: batch_size); any other
// row must name sequences of this batch in order. Returns false for an
// empty partition.
__device__ __forceinline__ bool read_schedule_span(const Quill_fwd_mla_params& params, int part,
                                                   Schedule_span& span) {
  const int* row = params.tile_scheduler_metadata_ptr + part * TileSchedulerMetaDataSize;
  const int4 bounds = *reinterpret_cast<const int4*>(row);
  span = {bounds.x, bounds.y, bounds.z, bounds.w, row[4]};
  QUILL_DEVICE_CHECK(span.first_idx >= 0 && span.first_idx <= params.batch_size &&
                     span.last_idx >= span.first_idx - 1 && span.last_idx < params.batch_size);
  return span.first_idx <= span.last_idx;
}

// A sequence's split slots [split_offset, split_end): at least one, all
// inside the work buffers.
__device__ __forceinline__ void check_split_offsets(const Quill_fwd_mla_params& params,
                                                    int split_offset, int split_end) {
  QUILL_DEVICE_CHECK(split_offset >= 0 && split_offset < split_end &&
                     split_end <= params.num_split_slots);
}

// The key blocks [n_block_min, n_block_max) of sequence `batch` that a
// partition covers, and where the result goes.
struct Schedule_piece {
  int seqlen_k;
  int n_block_min;
  int n_block_max;
  int n_split_idx;
  bool whole;  // the sequence's only split: written to the output directly
};

// The piece of sequence `batch` in a partition, checked against the key
// length and the split offsets. A schedule made for other lengths shows as
// a piece that runs past its sequence, a sequence of one split whose piece
// is not all of it, or a last split that stops short of the sequence's end
// (a grown sequence whose new key would be dropped silently).
template <int kBlockN>
__device__ __forceinline__ Schedule_piece read_schedule_piece(const Quill_fwd_mla_params& params,
                                                              const Schedule_span& span,
                                                              int batch) {
  const int seqlen_k = params.seqlens_k_ptr[batch];
  // Inside the block-table row (columns x page size tokens), and bounded so
  // that the block counts below cannot overflow (the host refuses block
  // tables whose length in tokens does not fit 32 bits).
  QUILL_DEVICE_CHECK(seqlen_k >= 0 &&
                     seqlen_k <= params.max_num_blocks_per_seq * params.page_block_size);
  const int begin_token = batch == span.first_idx ? span.first_token : 0;
  const int end_token = batch == span.last_idx ? span.last_token_end : seqlen_k;
  QUILL_DEVICE_CHECK(begin_token >= 0 && begin_token % kBlockN == 0 && begin_token <= end_token &&
                     end_token <= seqlen_k);

  const int split_offset = params.num_splits_ptr[batch];
  const int split_end = params.num_splits_ptr[batch + 1];
  check_split_offsets(params, split_offset, split_end);
  const int num_splits = split_end - split_offset;
  // One split per partition at most: more come from a schedule made for
  // another partition count, whose combine would not cover them.
  QUILL_DEVICE_CHECK(num_splits <= params.num_sm_parts);

  Schedule_piece piece;
  piece.seqlen_k = seqlen_k;
  piece.n_block_min = begin_token / kBlockN;
  piece.n_block_max = (end_token + kBlockN - 1) / kBlockN;
  piece.n_split_idx = batch == span.first_idx ? span.first_split_idx : 0;
  const int seq_blocks = (seqlen_k + kBlockN - 1) / kBlockN;
  piece.whole = piece.n_block_min == 0 && piece.n_block_max == seq_blocks;
  QUILL_DEVICE_CHECK(piece.n_split_idx >= 0 && piece.n_split_idx < num_splits);
  QUILL_DEVICE_CHECK(piece.whole == (num_splits == 1));
  QUILL_DEVICE_CHECK(piece.n_split_idx + 1 < num_splits || piece.n_block_max == seq_blocks);
  return piece;
}

// The cache pages [lowest, highest] that a key block's rows name, read from
// the block-table row of their sequence (whose columns for every token of a
// piece that passed read_schedule_piece are inside the row): all inside the
// cache. One check per block, whatever the page size.
__device__ __forceinline__ void check_pages(const Quill_fwd_mla_params& params, int lowest,
                                            int highest) {
  QUILL_DEVICE_CHECK(lowest >= 0 && highest < params.num_blocks);
}

}  // namespace quill
