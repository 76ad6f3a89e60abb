// The compaction of sparse index lists: one thread per query token walks its
// row in order. Dropping -1 here, rather than masking it in every key block,
// leaves the attention kernel's stages those of a sequence of `count` keys:
// the rows past the count are its tail, zeroed in the tile and masked in the
// scores as at any sequence's end, and a token with no valid entry is an
// empty sequence (output 0, lse +inf).

#include <cstdint>

#include "quill_check.h"
#include "quill_platform/device.h"
#include "quill_sparse_indices.h"

namespace quill {

inline constexpr int kCompactThreads = 128;

__global__ void __launch_bounds__(kCompactThreads)
    compact_sparse_indices_kernel(Sparse_indices_params params) {
  const int row = blockIdx.x * kCompactThreads + threadIdx.x;
  if (row >= params.rows) return;
  const int length = params.topk_length_ptr != nullptr ? params.topk_length_ptr[row] : params.topk;
  QUILL_DEVICE_CHECK(length >= 0 && length <= params.topk);
  const int32_t* indices = params.indices_ptr + row * params.indices_row_stride;
  int32_t* slots = params.slots_ptr + row * params.slots_row_stride;
  int count = 0;
  for (int i = 0; i < length; ++i) {
    const int32_t slot = indices[i];
    // -1 is "no token"; anything else must name a slot of the cache.
    QUILL_DEVICE_CHECK(slot >= -1 && slot < params.num_slots);
    if (slot >= 0) slots[count++] = slot;
  }
  params.counts_ptr[row] = count;
}

}  // namespace quill

void compact_sparse_indices_func(const Sparse_indices_params& params, cudaStream_t stream) {
  QUILL_ASSERT(params.rows > 0 && params.topk >= 0 && params.slots_row_stride >= params.topk);
  QUILL_ASSERT(params.indices_row_stride >= params.topk && params.num_slots >= 0);
  const int blocks = (params.rows + quill::kCompactThreads - 1) / quill::kCompactThreads;
  quill_platform::launch_kernel(quill::compact_sparse_indices_kernel, dim3(blocks),
                                dim3(quill::kCompactThreads), 0, stream, params);
  QUILL_CHECK_LAST_LAUNCH();
}
