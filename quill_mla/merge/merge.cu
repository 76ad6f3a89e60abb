// The merge kernel: one thread per (row, vector of channels), in a
// grid-stride loop. Each thread takes its row's weights from the parts' lse
// values (a few float loads, which its row's other threads share through the
// cache) and reads only the parts that weigh something, so an empty shard
// costs no output traffic.

#include <cutlass/array.h>
#include <cutlass/numeric_types.h>

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "common/check.h"
#include "common/launch_status.h"
#include "merge/merge.h"
#include "quill_platform/device.h"

namespace quill {

inline constexpr int kMergeThreads = 256;
// Blocks of one launch: enough to fill every multiprocessor several times;
// the grid-stride loop covers the rest.
inline constexpr int64_t kMergeMaxBlocks = 65535;

template <typename T, int N>
using Merge_vector = cutlass::AlignedArray<T, N, N * sizeof(T)>;

template <typename TIn, typename TOut, int kVec>
__global__ void __launch_bounds__(kMergeThreads)
    merge_attention_states_kernel(Merge_params params) {
  const int vectors = (params.head_size + kVec - 1) / kVec;
  // A row with no channels still has its lse.
  const int64_t per_row = vectors > 0 ? vectors : 1;
  const int64_t rows = int64_t(params.batch_size) * params.seqlen_q * params.num_heads;
  const int64_t total = rows * per_row;
  const int64_t step = int64_t(gridDim.x) * kMergeThreads;
  for (int64_t i = int64_t(blockIdx.x) * kMergeThreads + threadIdx.x; i < total; i += step) {
    const int64_t row = i / per_row;
    const int vector = static_cast<int>(i % per_row);
    const int head = static_cast<int>(row % params.num_heads);
    const int64_t token_row = row / params.num_heads;
    const int token = static_cast<int>(token_row % params.seqlen_q);
    const int64_t batch = token_row / params.seqlen_q;

    // The largest lse of the parts that hold keys of the row; a NaN is kept,
    // so that a broken part shows in the result instead of dropping out.
    float max_lse = -INFINITY;
    for (int k = 0; k < params.num_parts; ++k) {
      const Merge_part& part = params.parts[k];
      const float lse = part.lse_ptr[batch * part.lse_batch_stride + head * part.lse_head_stride +
                                     token * part.lse_row_stride];
      if (lse != INFINITY && (lse > max_lse || lse != lse)) max_lse = lse;
    }

    float acc[kVec];
    for (int j = 0; j < kVec; ++j) acc[j] = 0.0f;
    float sum = 0.0f;
    const bool empty = max_lse == -INFINITY;
    if (!empty) {
      for (int k = 0; k < params.num_parts; ++k) {
        const Merge_part& part = params.parts[k];
        const float lse = part.lse_ptr[batch * part.lse_batch_stride + head * part.lse_head_stride +
                                       token * part.lse_row_stride];
        // +inf and -inf weigh 0; exp(NaN) stays NaN.
        const float weight = lse == INFINITY ? 0.0f : expf(lse - max_lse);
        sum += weight;
        if (weight == 0.0f || vector >= vectors) continue;
        const TIn* src = static_cast<const TIn*>(part.out_ptr) + batch * part.out_batch_stride +
                         token * part.out_row_stride + head * part.out_head_stride +
                         int64_t(vector) * kVec;
        const Merge_vector<TIn, kVec> values =
            *reinterpret_cast<const Merge_vector<TIn, kVec>*>(src);
        for (int j = 0; j < kVec; ++j) acc[j] += weight * static_cast<float>(values[j]);
      }
    }
    if (vector < vectors) {
      Merge_vector<TOut, kVec> merged;
      for (int j = 0; j < kVec; ++j) merged[j] = static_cast<TOut>(empty ? 0.0f : acc[j] / sum);
      *reinterpret_cast<Merge_vector<TOut, kVec>*>(
          static_cast<TOut*>(params.out_ptr) + row * params.head_size + int64_t(vector) * kVec) =
          merged;
    }
    if (vector == 0) params.lse_ptr[row] = empty ? INFINITY : max_lse + logf(sum);
  }
}

template <typename TIn, typename TOut>
void launch_merge(const Merge_params& params, dim3 grid, cudaStream_t stream) {
  constexpr int kVec = 16 / sizeof(TIn);
  // Else 1, as merge_attention_states_func checked.
  if (params.vector_elements == kVec) {
    quill_platform::launch_kernel(merge_attention_states_kernel<TIn, TOut, kVec>, grid,
                                  dim3(kMergeThreads), 0, stream, params);
  } else {
    quill_platform::launch_kernel(merge_attention_states_kernel<TIn, TOut, 1>, grid,
                                  dim3(kMergeThreads), 0, stream, params);
  }
}

template <typename TIn>
void launch_merge_from(const Merge_params& params, dim3 grid, cudaStream_t stream) {
  // Rounds of many parts go through float32; a result of the parts' own type
  // otherwise.
  if (params.output == Merge_element::kFloat32) {
    launch_merge<TIn, float>(params, grid, stream);
  } else if constexpr (std::is_same_v<TIn, float>) {
    if (params.output == Merge_element::kBf16) {
      launch_merge<float, cutlass::bfloat16_t>(params, grid, stream);
    } else {
      launch_merge<float, cutlass::half_t>(params, grid, stream);
    }
  } else {
    launch_merge<TIn, TIn>(params, grid, stream);
  }
}

}  // namespace quill

Launch_status merge_attention_states_func(const Merge_params& params, cudaStream_t stream) {
  QUILL_REFUSE_UNLESS(params.num_parts >= 1 && params.num_parts <= kMaxMergeParts);
  QUILL_REFUSE_UNLESS(params.batch_size >= 0 && params.seqlen_q >= 0 && params.num_heads >= 0 &&
                      params.head_size >= 0);
  QUILL_REFUSE_UNLESS(params.input == Merge_element::kFloat32 || params.output == params.input ||
                      params.output == Merge_element::kFloat32);
  // 16 bytes of the input type, or 1.
  const int input_bytes = params.input == Merge_element::kFloat32 ? 4 : 2;
  QUILL_REFUSE_UNLESS(params.vector_elements == 1 || params.vector_elements * input_bytes == 16);
  const int64_t rows = int64_t(params.batch_size) * params.seqlen_q * params.num_heads;
  if (rows == 0) return kLaunchOk;
  const int vec = params.vector_elements;
  const int64_t per_row = params.head_size > 0 ? (params.head_size + vec - 1) / vec : 1;
  const int64_t blocks = (rows * per_row + quill::kMergeThreads - 1) / quill::kMergeThreads;
  const dim3 grid(
      static_cast<unsigned int>(blocks < quill::kMergeMaxBlocks ? blocks : quill::kMergeMaxBlocks));
  switch (params.input) {
    case Merge_element::kBf16:
      quill::launch_merge_from<cutlass::bfloat16_t>(params, grid, stream);
      break;
    case Merge_element::kFp16:
      quill::launch_merge_from<cutlass::half_t>(params, grid, stream);
      break;
    default:
      quill::launch_merge_from<float>(params, grid, stream);
  }
  return QUILL_LAST_LAUNCH_STATUS();
}
