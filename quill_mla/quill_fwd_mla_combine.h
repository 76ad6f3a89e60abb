// The combine of split sequences: for every folded query row of a sequence
// that the schedule cut into two or more splits, weights each split's
// normalised partial output by exp(its lse - the combined lse), adds them and
// writes the final row and log-sum-exp. Rows of unsplit sequences were
// finished by the attention kernel and are left alone.
#pragma once

#include <cutlass/numeric_types.h>

#include <cmath>
#include <cstdint>

#include "quill_check.h"
#include "quill_fwd_mla_params.h"
#include "quill_fwd_mla_schedule_read.h"
#include "quill_platform/device.h"

namespace quill {

// Offset in elements of column 0 of folded row `row` of work-buffer slot
// `slot`, for rows of `width` elements. In 64 bits: the slots of a large
// batch pass 2^31 floats well within an 80 GB device.
template <typename index_t>
__host__ __device__ constexpr index_t accum_row_offset(index_t slot, int rows_per_batch, int row,
                                                       int width) {
  return (slot * rows_per_batch + row) * width;
}

template <int kMaxSplits>
struct Combine_shared_storage {
  float split_scales[kMaxSplits];  // weight of each split of the block's row
};

// One block of 128 threads per folded output row; thread t owns columns
// 4t .. 4t + 3 of the 512, warp 0 alone computes the weights.
template <typename T, typename ElementAccum, typename index_t, int kHeadDimV, int kMaxSplits>
__global__ void __launch_bounds__(128, 1)
    quill_fwd_splitkv_mla_combine_kernel(const Quill_fwd_mla_params params) {
  static_assert(kHeadDimV == 4 * 128, "four columns per thread");
  static_assert(kMaxSplits % 32 == 0, "whole lse values per lane of warp 0");
  constexpr int kLsePerLane = kMaxSplits / 32;
  auto& smem = quill_platform::block_shared<Combine_shared_storage<kMaxSplits>>();

  const int tidx = threadIdx.x;
  const int lane = tidx % 32;
  const int warp = tidx / 32;
  const int rows_per_batch = params.num_heads * params.seqlen_q;
  const int batch = blockIdx.x / rows_per_batch;
  const int combine_row = blockIdx.x % rows_per_batch;
  const int split_offset = params.num_splits_ptr[batch];
  const int split_end = params.num_splits_ptr[batch + 1];
  check_split_offsets(params, split_offset, split_end);
  const int actual_num_splits = split_end - split_offset;
  QUILL_DEVICE_ASSERT(actual_num_splits <= kMaxSplits);
  // Split offsets made for another partition count: the row is left as it is
  // rather than merged from a partial set of splits.
  if (actual_num_splits > kMaxSplits) return;
  if (actual_num_splits == 1) return;

  if (warp == 0) {
    const ElementAccum* lse_accum =
        params.softmax_lse_accum_ptr +
        accum_row_offset<index_t>(split_offset, rows_per_batch, combine_row, 1);
    ElementAccum lse[kLsePerLane];
    ElementAccum max_lse = -INFINITY;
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
    ElementAccum sum = 0.0f;
    for (int k = 0; k < kLsePerLane; ++k) sum += expf(lse[k] - max_lse);
    for (int offset = 16; offset >= 1; offset /= 2) {
      sum += __shfl_xor_sync(0xffffffffu, sum, offset);
    }
    const ElementAccum combined_lse = (sum == 0.0f || sum != sum) ? INFINITY : logf(sum) + max_lse;
    if (tidx == 0) params.softmax_lse_ptr[blockIdx.x] = combined_lse;
    for (int k = 0; k < kLsePerLane; ++k) {
      const int split = lane + 32 * k;
      if (split < actual_num_splits) smem.split_scales[split] = expf(lse[k] - combined_lse);
    }
  }
  __syncthreads();

  index_t offset = accum_row_offset<index_t>(split_offset, rows_per_batch, combine_row, kHeadDimV);
  const index_t split_step = accum_row_offset<index_t>(1, rows_per_batch, 0, kHeadDimV);
  const ElementAccum* o_accum = params.o_accum_ptr + 4 * tidx;
  float4 acc = make_float4(0.0f, 0.0f, 0.0f, 0.0f);
  for (int split = 0; split < actual_num_splits; ++split, offset += split_step) {
    const float4 partial = *reinterpret_cast<const float4*>(o_accum + offset);
    const ElementAccum scale = smem.split_scales[split];
    acc.x = fmaf(scale, partial.x, acc.x);
    acc.y = fmaf(scale, partial.y, acc.y);
    acc.z = fmaf(scale, partial.z, acc.z);
    acc.w = fmaf(scale, partial.w, acc.w);
  }

  const int head = combine_row / params.seqlen_q;
  const int row = combine_row % params.seqlen_q;
  struct alignas(8) Four {
    T value[4];
  };
  const Four out = {{T(acc.x), T(acc.y), T(acc.z), T(acc.w)}};
  T* o_row = static_cast<T*>(params.o_ptr) + batch * params.o_batch_stride +
             head * params.o_head_stride + row * params.o_row_stride;
  *reinterpret_cast<Four*>(o_row + 4 * tidx) = out;
}

}  // namespace quill
