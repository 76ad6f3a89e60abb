// The combine of split sequences: for every folded query row of a sequence
// that the schedule cut into two or more splits, weights each split's
// normalised partial output by exp(its lse - the combined lse), adds them and
// writes the final row and log-sum-exp. Rows of unsplit sequences were
// finished by the attention kernel and are left alone.
//
// The grid starts from the schedule, not from the rows: block (x, p) takes
// rows [16x, 16x + 16) of the sequence whose last split opens partition p's
// row of the schedule. Every split sequence's last piece opens exactly one
// partition (the schedule cuts a sequence only where a partition ends), so
// each split row has one writer, and a step without split sequences runs one
// short block per partition and row group instead of one per folded row.
// The grid depends only on shapes the host knows: no synchronisation, and a
// captured CUDA graph replays it for any key lengths.
#pragma once

#include <cutlass/numeric_types.h>

#include <cmath>
#include <cstdint>
#include <cute/config.hpp>

#include "attention/softmax.h"
#include "common/check.h"
#include "common/params.h"
#include "quill_platform/device.h"
#include "schedule/schedule_row.h"

namespace quill {

// Offset in elements of column 0 of folded row `row` of work-buffer slot
// `slot`, for rows of `width` elements. In 64 bits: the slots of a large
// batch pass 2^31 floats well within an 80 GB device.
template <typename index_t>
__host__ __device__ constexpr index_t accum_row_offset(index_t slot, int rows_per_batch, int row,
                                                       int width) {
  return (slot * rows_per_batch + row) * width;
}

inline constexpr int kCombineThreads = 128;
inline constexpr int kCombineWarps = kCombineThreads / 32;
inline constexpr int kCombineRowsPerBlock = 16;  // 4 rows per warp

// The combine grid for a batch shape: row groups by partitions.
__host__ __device__ constexpr int64_t combine_row_groups(int num_heads, int seqlen_q) {
  return (int64_t(num_heads) * seqlen_q + kCombineRowsPerBlock - 1) / kCombineRowsPerBlock;
}

// One folded row, by one warp: lane l holds the lse of splits l, l + 32, ...
// and owns columns 4l + 128i .. 4l + 128i + 3 (i = 0..3), so that each of
// its four 16-byte loads per split is part of a contiguous 512-byte line.
template <typename T, typename ElementAccum, typename index_t, int kHeadDimV, int kMaxSplits>
__device__ __forceinline__ void combine_row(const Quill_fwd_mla_params& params, int batch,
                                            int folded_row, int split_offset, int actual_num_splits,
                                            int lane) {
  static_assert(kHeadDimV == 4 * 4 * 32, "four groups of four columns per lane");
  static_assert(kMaxSplits % 32 == 0, "whole lse values per lane");
  constexpr int kLsePerLane = kMaxSplits / 32;
  constexpr int kGroups = kHeadDimV / 128;
  const int rows_per_batch = params.num_heads * params.seqlen_q;

  const ElementAccum* lse_accum =
      params.softmax_lse_accum_ptr +
      accum_row_offset<index_t>(split_offset, rows_per_batch, folded_row, 1);
  ElementAccum lse[kLsePerLane];
  ElementAccum max_lse = -INFINITY;
  CUTE_UNROLL
  for (int k = 0; k < kLsePerLane; ++k) {
    const int split = lane + 32 * k;
    lse[k] = split < actual_num_splits ? lse_accum[index_t(split) * rows_per_batch] : -INFINITY;
    max_lse = fmaxf(max_lse, lse[k]);
  }
  for (int offset = 16; offset >= 1; offset /= 2) {
    max_lse = fmaxf(max_lse, __shfl_xor_sync(0xffffffffu, max_lse, offset));
  }
  // Splits that saw no key have lse -inf; keep the exponentials finite.
  if (max_lse == -INFINITY) max_lse = 0.0f;
  // The partial values count in units of max(1, scale); the differences
  // become natural log units here, where they are small or -inf.
  const ElementAccum unit = partial_lse_unit(params.softmax_scale);
  ElementAccum sum = 0.0f;
  CUTE_UNROLL
  for (int k = 0; k < kLsePerLane; ++k) sum += expf((lse[k] - max_lse) * unit);
  for (int offset = 16; offset >= 1; offset /= 2) {
    sum += __shfl_xor_sync(0xffffffffu, sum, offset);
  }
  // A split's NaN lse (a NaN reached the row) makes the sum NaN, and keeps
  // it in the row's lse; fmaxf above passes over it.
  const ElementAccum log_sum = sum == 0.0f ? INFINITY : logf(sum);
  // Past the float32 range with a huge scale: the infinity of that sign.
  const ElementAccum combined_lse = log_sum == INFINITY ? INFINITY : max_lse * unit + log_sum;
  if (lane == 0)
    params.softmax_lse_ptr[int64_t(batch) * rows_per_batch + folded_row] = combined_lse;
  ElementAccum weight[kLsePerLane];
  CUTE_UNROLL
  for (int k = 0; k < kLsePerLane; ++k) weight[k] = expf((lse[k] - max_lse) * unit - log_sum);

  float4 acc[kGroups];
  CUTE_UNROLL
  for (int i = 0; i < kGroups; ++i) acc[i] = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  const index_t split_step = accum_row_offset<index_t>(1, rows_per_batch, 0, kHeadDimV);
  const ElementAccum* o_accum =
      params.o_accum_ptr +
      accum_row_offset<index_t>(split_offset, rows_per_batch, folded_row, kHeadDimV) + 4 * lane;
  CUTE_UNROLL
  for (int k = 0; k < kLsePerLane; ++k) {
    for (int source = 0; source < 32; ++source) {
      const int split = 32 * k + source;
      if (split >= actual_num_splits) break;
      const ElementAccum scale = __shfl_sync(0xffffffffu, weight[k], source);
      const ElementAccum* partial_row = o_accum + index_t(split) * split_step;
      CUTE_UNROLL
      for (int i = 0; i < kGroups; ++i) {
        const float4 partial = *reinterpret_cast<const float4*>(partial_row + 128 * i);
        acc[i].x = fmaf(scale, partial.x, acc[i].x);
        acc[i].y = fmaf(scale, partial.y, acc[i].y);
        acc[i].z = fmaf(scale, partial.z, acc[i].z);
        acc[i].w = fmaf(scale, partial.w, acc[i].w);
      }
    }
  }

  const int head = folded_row / params.seqlen_q;
  const int row = folded_row % params.seqlen_q;
  struct alignas(8) Four {
    T value[4];
  };
  T* o_row = static_cast<T*>(params.o_ptr) + batch * params.o_batch_stride +
             head * params.o_head_stride + row * params.o_row_stride;
  CUTE_UNROLL
  for (int i = 0; i < kGroups; ++i) {
    const Four out = {{T(acc[i].x), T(acc[i].y), T(acc[i].z), T(acc[i].w)}};
    *reinterpret_cast<Four*>(o_row + 4 * lane + 128 * i) = out;
  }
}

// Grid (combine_row_groups, num_sm_parts), 128 threads.
template <typename T, typename ElementAccum, typename index_t, int kHeadDimV, int kMaxSplits>
__global__ void __launch_bounds__(kCombineThreads, 1)
    quill_fwd_splitkv_mla_combine_kernel(const Quill_fwd_mla_params params) {
  Schedule_span span;
  if (!read_schedule_span(params, blockIdx.y, span)) return;  // an empty partition
  // A partition that opens with a first split (or a whole sequence) ends no
  // split sequence.
  if (span.first_split_idx == 0) return;
  const int batch = span.first_idx;
  const int split_offset = params.num_splits_ptr[batch];
  const int split_end = params.num_splits_ptr[batch + 1];
  check_split_offsets(params, batch, split_offset, split_end);
  const int actual_num_splits = split_end - split_offset;
  // Only the sequence's last piece combines it.
  if (span.first_split_idx != actual_num_splits - 1) return;
  QUILL_DEVICE_ASSERT(actual_num_splits <= kMaxSplits);
  // Split offsets made for another partition count: the rows are left as
  // they are rather than merged from a partial set of splits.
  if (actual_num_splits > kMaxSplits) return;

  const int rows_per_batch = params.num_heads * params.seqlen_q;
  const int warp = threadIdx.x / 32;
  const int lane = threadIdx.x % 32;
  const int first_row = blockIdx.x * kCombineRowsPerBlock;
  for (int r = warp; r < kCombineRowsPerBlock && first_row + r < rows_per_batch;
       r += kCombineWarps) {
    combine_row<T, ElementAccum, index_t, kHeadDimV, kMaxSplits>(
        params, batch, first_row + r, split_offset, actual_num_splits, lane);
  }
}

}  // namespace quill
