// The compaction of sparse index lists: one block per query token walks its
// row a tile of kCompactThreads entries at a time (coalesced loads), and a
// block-wide prefix sum of the valid flags gives each valid entry its place,
// so the slots keep the row's order. Dropping -1 here, rather than masking
// it in every key block, leaves the attention kernel's stages those of a
// sequence of `count` keys: the rows past the count are its tail, zeroed in
// the tile and masked in the scores as at any sequence's end, and a token
// with no valid entry is an empty sequence (output 0, lse +inf).

#include <cstdint>

#include "common/check.h"
#include "quill_platform/device.h"
#include "sparse_indices/sparse_indices.h"

namespace quill {

inline constexpr int kCompactThreads = 256;

struct Compact_shared_storage {
  int scan[kCompactThreads];
};

__global__ void __launch_bounds__(kCompactThreads)
    compact_sparse_indices_kernel(Sparse_indices_params params) {
  auto& smem = quill_platform::block_shared<Compact_shared_storage>();
  const int row = blockIdx.x;
  const int t = threadIdx.x;
  const int length = params.topk_length_ptr != nullptr ? params.topk_length_ptr[row] : params.topk;
  QUILL_DEVICE_CHECK_VALUE(length >= 0 && length <= params.topk, "row", row, "topk_length", length);
  const int32_t* indices = params.indices_ptr + row * params.indices_row_stride;
  int32_t* slots = params.slots_ptr + row * params.slots_row_stride;
  int count = 0;  // the same in every thread
  for (int base = 0; base < length; base += kCompactThreads) {
    const int i = base + t;
    const int32_t slot = i < length ? indices[i] : -1;
    // -1 is "no token"; anything else must name a slot of the cache. The
    // report names the row (batch x seqlen_q + query token) and the slot.
    QUILL_DEVICE_CHECK_VALUE(slot >= -1 && slot < params.num_slots, "row", row, "slot", slot);
    const int valid = slot >= 0 ? 1 : 0;
    // Inclusive prefix sum of the flags over the block (Hillis-Steele).
    smem.scan[t] = valid;
    __syncthreads();
    for (int offset = 1; offset < kCompactThreads; offset *= 2) {
      const int before = t >= offset ? smem.scan[t - offset] : 0;
      __syncthreads();
      smem.scan[t] += before;
      __syncthreads();
    }
    if (valid) slots[count + smem.scan[t] - 1] = slot;
    count += smem.scan[kCompactThreads - 1];
    // The next tile overwrites the sums only after every thread read them.
    __syncthreads();
  }
  if (t == 0) params.counts_ptr[row] = count;
}

}  // namespace quill

Launch_status compact_sparse_indices_func(const Sparse_indices_params& params,
                                          cudaStream_t stream) {
  QUILL_REFUSE_UNLESS(params.rows > 0 && params.topk >= 0 &&
                      params.slots_row_stride >= params.topk);
  QUILL_REFUSE_UNLESS(params.indices_row_stride >= params.topk && params.num_slots >= 0);
  quill_platform::launch_kernel(quill::compact_sparse_indices_kernel, dim3(params.rows),
                                dim3(quill::kCompactThreads), 0, stream, params);
  return QUILL_LAST_LAUNCH_STATUS();
}
