// What the attention kernel reads of the caller's schedule, key lengths and
// block table, with the checks that keep a wrong or stale value from turning
// into an access outside the caller's tensors. The host cannot see these
// values without waiting for the device, so they are checked where they are
// read: a handful of integer compares per piece or per key block. A failed
// check is a device-side assertion; the thread never goes on with the value.
#pragma once

#include "common/check.h"
#include "common/params.h"
#include "quill_platform/device.h"

namespace quill {

// QUILL_DEVICE_CHECK for the schedule and the split offsets: a failure means
// a stale or foreign schedule, whose remedy is a new one, so the report
// (which only the emulated device prints) ends with it. `item` and `index`
// name the schedule row or the sequence.
#define QUILL_SCHEDULE_CHECK(condition, item, index)                                            \
  do {                                                                                          \
    if (!(condition)) {                                                                         \
      quill_platform::device_assert_fail(#condition, quill_repository_path(__FILE__), __LINE__, \
                                         item, static_cast<long long>(index), nullptr, 0.0,     \
                                         "recompute get_mla_metadata for these key lengths");   \
    }                                                                                           \
  } while (0)

// The links of a schedule row to its neighbours (see Schedule_span).
enum Schedule_link : int {
  kStartsWherePreviousRowEnded = 1,
  kRecordsNextSequence = 2,     // the next row starts at (last_idx + 1, 0, 0)
  kRecordsRestOfLastPiece = 4,  // at (last_idx, last_token_end, last split + 1)
};

// A schedule row: the partition's span over the batch, its first split, and
// where the next partition's row starts (the next sequence and token to
// cover, and that piece's split index). The rows are a chain: row 0 starts
// at sequence 0, token 0, split 0; every row starts where its predecessor
// recorded; the last records the end of the batch. Each block checks its own
// row's links (its start against its predecessor's record, one more 16-byte
// read; its record against its own last piece), so that together the blocks
// check that the rows cover every key block of every sequence once, that the
// pieces of a sequence carry consecutive split indices and that its split
// count is its number of pieces, without any block counting.
struct Schedule_span {
  int first_idx;
  int first_token;
  int last_idx;
  int last_token_end;
  int first_split_idx;
  // The row's links that hold (Schedule_link bits), checked when its first
  // and last piece are read.
  int links;
};

// Row `part` of the schedule. A partition that got no sequence has
// first_idx == last_idx + 1 (after the whole batch: batch_size); any other
// row must name sequences of this batch in order. Returns false for an
// empty partition.
__device__ __forceinline__ bool read_schedule_span(const Quill_fwd_mla_params& params, int part,
                                                   Schedule_span& span) {
  const int* row = params.tile_scheduler_metadata_ptr + part * TileSchedulerMetaDataSize;
  const int4 bounds = *reinterpret_cast<const int4*>(row);
  // The first split, then where the next row starts (sequence, token, split).
  const int4 tail = *reinterpret_cast<const int4*>(row + 4);
  // Where the predecessor says this row starts; row 0 starts the batch.
  const int4 previous = part > 0 ? *reinterpret_cast<const int4*>(row - 4) : make_int4(0, 0, 0, 0);
  span.first_idx = bounds.x;
  span.first_token = bounds.y;
  span.last_idx = bounds.z;
  span.last_token_end = bounds.w;
  span.first_split_idx = tail.x;
  QUILL_SCHEDULE_CHECK(span.first_idx >= 0 && span.first_idx <= params.batch_size &&
                           span.last_idx >= span.first_idx - 1 && span.last_idx < params.batch_size,
                       "schedule row", part);
  const bool starts_where_previous_row_ended =
      previous.y == span.first_idx && previous.z == span.first_token && previous.w == tail.x;
  // The last row records the end of the batch, which no row continues.
  const bool last_row = part + 1 == params.num_sm_parts;
  const int last_split_idx = span.last_idx == span.first_idx ? span.first_split_idx : 0;
  const bool records_next_sequence = tail.y == span.last_idx + 1 && tail.z == 0 && tail.w == 0 &&
                                     (!last_row || tail.y == params.batch_size);
  const bool records_rest_of_last_piece = !last_row && tail.y == span.last_idx &&
                                          tail.z == span.last_token_end &&
                                          tail.w == last_split_idx + 1;
  span.links = (starts_where_previous_row_ended ? kStartsWherePreviousRowEnded : 0) |
               (records_next_sequence ? kRecordsNextSequence : 0) |
               (records_rest_of_last_piece ? kRecordsRestOfLastPiece : 0);
  if (span.first_idx <= span.last_idx) return true;
  // An empty row passes the chain on unchanged.
  QUILL_SCHEDULE_CHECK(starts_where_previous_row_ended, "schedule row", part);
  QUILL_SCHEDULE_CHECK(tail.y == span.first_idx && tail.z == span.first_token &&
                           tail.w == span.first_split_idx &&
                           (!last_row || span.first_idx == params.batch_size),
                       "schedule row", part);
  return false;
}

// Sequence `batch`'s split slots [split_offset, split_end): at least one, all
// inside the work buffers.
__device__ __forceinline__ void check_split_offsets(const Quill_fwd_mla_params& params, int batch,
                                                    int split_offset, int split_end) {
  QUILL_SCHEDULE_CHECK(
      split_offset >= 0 && split_offset < split_end && split_end <= params.num_split_slots,
      "sequence", batch);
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
  QUILL_DEVICE_CHECK_VALUE(
      seqlen_k >= 0 && seqlen_k <= params.max_num_blocks_per_seq * params.page_block_size,
      "sequence", batch, "seqlen_k", seqlen_k);
  const int begin_token = batch == span.first_idx ? span.first_token : 0;
  const int end_token = batch == span.last_idx ? span.last_token_end : seqlen_k;
  QUILL_SCHEDULE_CHECK(begin_token >= 0 && begin_token % kBlockN == 0 && begin_token <= end_token &&
                           end_token <= seqlen_k,
                       "sequence", batch);

  const int split_offset = params.num_splits_ptr[batch];
  const int split_end = params.num_splits_ptr[batch + 1];
  check_split_offsets(params, batch, split_offset, split_end);
  const int num_splits = split_end - split_offset;
  // One split per partition at most: more come from a schedule made for
  // another partition count, whose combine would not cover them.
  QUILL_SCHEDULE_CHECK(num_splits <= params.num_sm_parts, "sequence", batch);

  Schedule_piece piece;
  piece.seqlen_k = seqlen_k;
  piece.n_block_min = begin_token / kBlockN;
  piece.n_block_max = (end_token + kBlockN - 1) / kBlockN;
  piece.n_split_idx = batch == span.first_idx ? span.first_split_idx : 0;
  const int seq_blocks = (seqlen_k + kBlockN - 1) / kBlockN;
  piece.whole = piece.n_block_min == 0 && piece.n_block_max == seq_blocks;
  QUILL_SCHEDULE_CHECK(piece.n_split_idx >= 0 && piece.n_split_idx < num_splits, "sequence", batch);
  QUILL_SCHEDULE_CHECK(piece.whole == (num_splits == 1), "sequence", batch);
  QUILL_SCHEDULE_CHECK(piece.n_split_idx + 1 < num_splits || piece.n_block_max == seq_blocks,
                       "sequence", batch);
  // And the piece that reaches the end is the last split: a sequence has
  // exactly as many splits as pieces.
  const bool reaches_end = piece.n_block_max == seq_blocks;
  QUILL_SCHEDULE_CHECK(!reaches_end || piece.n_split_idx + 1 == num_splits, "sequence", batch);
  if (batch == span.first_idx) {
    QUILL_SCHEDULE_CHECK(span.links & kStartsWherePreviousRowEnded, "sequence", batch);
  }
  if (batch == span.last_idx) {
    QUILL_SCHEDULE_CHECK(
        span.links & (reaches_end ? kRecordsNextSequence : kRecordsRestOfLastPiece), "sequence",
        batch);
  }
  return piece;
}

// The cache pages [lowest, highest] that a key block's rows name, read from
// the block-table row of their sequence (whose columns for every token of a
// piece that passed read_schedule_piece are inside the row): all inside the
// cache. One check per block, whatever the page size; a failure names the
// key block and the page outside the cache.
__device__ __forceinline__ void check_pages(const Quill_fwd_mla_params& params, int n_block,
                                            int lowest, int highest) {
  QUILL_DEVICE_CHECK_VALUE(lowest >= 0 && highest < params.num_blocks, "key block", n_block, "page",
                           lowest < 0 ? lowest : highest);
}

}  // namespace quill
