// The schedule: lays the key blocks of all sequences end to end and cuts the
// line into num_sm_parts partitions of about equal cost. Each partition's
// row says where it starts and stops, and where the next row starts;
// num_splits holds, per sequence, the prefix sum of its split count, which
// is also the first work-buffer slot of its splits.

#include <cstdint>

#include "common/check.h"
#include "quill_platform/device.h"
#include "schedule/metadata.h"

namespace quill {

// The schedule's per-sequence arrays; their capacity bounds the batch size.
struct Schedule_shared_storage {
  int seq_block_counts[MaxBatchSize];
  int split_offset_stage[MaxBatchSize];
};

// One block of one warp. The lanes count blocks and costs in parallel; lane 0
// then walks the batch once, partition by partition.
__global__ void __launch_bounds__(32, 1) get_mla_metadata_kernel(Mla_metadata_params params) {
  auto& smem = quill_platform::block_shared<quill::Schedule_shared_storage>();
  int* seq_block_counts = smem.seq_block_counts;
  int* split_offset_stage = smem.split_offset_stage;

  const int lane = threadIdx.x;
  const int batch_size = params.batch_size;
  const int block_size_n = params.block_size_n;
  const int fixed_overhead = params.fixed_overhead_num_blocks;
  const int num_sm_parts = params.num_sm_parts;

  // In 64 bits: a batch's blocks add up past 2^31 well within a device's
  // memory (block tables may share pages), and a length near 2^31 must not
  // wrap while it is rounded up.
  int64_t total_cost = 0;
  for (int i = lane; i < batch_size; i += 32) {
    const int seqlen = params.seqlens_k_ptr[i];
    // A negative length has no blocks to cut: the schedule would be garbage.
    QUILL_DEVICE_CHECK_VALUE(seqlen >= 0, "sequence", i, "seqlen_k", seqlen);
    const int blocks = seqlen / block_size_n + (seqlen % block_size_n > 0 ? 1 : 0);
    seq_block_counts[i] = blocks;
    total_cost += blocks + fixed_overhead;
  }
  for (int offset = 16; offset >= 1; offset /= 2) {
    total_cost += __shfl_xor_sync(0xffffffffu, total_cost, offset);
  }
  // Lane 0 reads the block counts of every lane.
  __syncwarp();

  if (lane == 0) {
    const int64_t part_budget =
        num_sm_parts > 0 ? (total_cost + num_sm_parts - 1) / num_sm_parts + fixed_overhead : 0;
    split_offset_stage[0] = 0;
    int now_idx = 0;
    int now_block = 0;
    int now_n_split_idx = 0;
    int cum_splits = 0;
    for (int p = 0; p < num_sm_parts; ++p) {
      const int first_idx = now_idx;
      const int first_token = now_block * block_size_n;
      const int first_split_idx = now_n_split_idx;
      int64_t remaining_budget = part_budget;
      while (now_idx < batch_size) {
        const int cost = seq_block_counts[now_idx] + fixed_overhead - now_block;
        if (remaining_budget >= cost) {
          remaining_budget -= cost;
          cum_splits += now_n_split_idx + 1;
          split_offset_stage[now_idx + 1] = cum_splits;
          ++now_idx;
          now_block = 0;
          now_n_split_idx = 0;
          continue;
        }
        // Less than the sequence's remaining cost, so it fits 32 bits.
        const int take = static_cast<int>(remaining_budget - fixed_overhead);
        if (take > 0) {
          now_block += take;
          ++now_n_split_idx;
        }
        break;
      }
      int last_idx;
      int last_token_end;
      if (now_block > 0) {
        last_idx = now_idx;
        last_token_end = now_block * block_size_n;
      } else {
        last_idx = now_idx - 1;
        // With an empty batch there is no sequence to end in; readers skip
        // such rows, so 0 stands in for the length.
        last_token_end = now_idx > 0 ? params.seqlens_k_ptr[now_idx - 1] : 0;
      }
      int* row = params.tile_scheduler_metadata_ptr + p * TileSchedulerMetaDataSize;
      *reinterpret_cast<int4*>(row) = make_int4(first_idx, first_token, last_idx, last_token_end);
      // The last three columns record where the next row starts, which is
      // where this walk stands now: the rows form a chain that the
      // attention kernel checks link by link (schedule/schedule_row.h).
      *reinterpret_cast<int4*>(row + 4) =
          make_int4(first_split_idx, now_idx, now_block * block_size_n, now_n_split_idx);
    }
    QUILL_DEVICE_ASSERT(now_idx == batch_size && now_block == 0 && now_n_split_idx == 0);
    // Without partitions the walk never reached the later sequences: give
    // them no splits, so that num_splits is still a well-formed prefix sum.
    for (int i = now_idx + 1; i <= batch_size; ++i) split_offset_stage[i] = cum_splits;
  }
  __syncwarp();

  for (int i = lane; i <= batch_size; i += 32) {
    params.num_splits_ptr[i] = split_offset_stage[i];
  }
}

}  // namespace quill

Launch_status queue_mla_metadata(const Mla_metadata_params& params, cudaStream_t stream) {
  QUILL_REFUSE_UNLESS(params.batch_size < MaxBatchSize);
  quill_platform::launch_kernel(quill::get_mla_metadata_kernel, dim3(1), dim3(32), 0, stream,
                                params);
  return QUILL_LAST_LAUNCH_STATUS();
}
