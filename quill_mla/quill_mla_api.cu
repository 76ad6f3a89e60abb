// Host entry points of the two operators: argument checks, allocation of the
// results, the parameter records, and the call of the launchers. Nothing here
// waits for the device or reads device memory.

#include <torch/types.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "quill_fwd_mla_metadata.h"
#include "quill_fwd_mla_params.h"
#include "quill_platform/torch_device.h"

// Beyond this the 32-bit rounding-up of the query-block count overflows.
constexpr int64_t kMaxHeadsPerHeadK = std::numeric_limits<int32_t>::max() - 63;

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
  TORCH_CHECK(quill_platform::is_device_tensor(seqlens_k), "seqlens_k must be on CUDA");
  TORCH_CHECK(seqlens_k.is_contiguous());
  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32);

  const int batch_size = static_cast<int>(seqlens_k.size(0));
  // The schedule kernel's per-sequence arrays hold MaxBatchSize - 1 sequences.
  TORCH_CHECK(seqlens_k.size(0) < MaxBatchSize, "get_mla_metadata supports at most ",
              MaxBatchSize - 1, " sequences, got ", seqlens_k.size(0));
  TORCH_CHECK(num_heads_k >= 1, "num_heads_k must be at least 1, got ", num_heads_k);
  TORCH_CHECK(num_heads_per_head_k >= 1 && num_heads_per_head_k <= kMaxHeadsPerHeadK,
              "num_heads_per_head_k must be between 1 and ", kMaxHeadsPerHeadK, ", got ",
              num_heads_per_head_k);

  int32_t* seqlens_k_ptr = seqlens_k.data_ptr<int32_t>();
  const auto options = seqlens_k.options();

  // Of the device that is current at the call, before the guard below.
  const int sm_count = quill_platform::multiprocessor_count();
  // One attention block per (query block, key head, partition) must fit the
  // device in one wave; the order of the truncating divisions matters.
  const int num_m_blocks = (static_cast<int32_t>(num_heads_per_head_k) + 63) / 64;
  const int num_sm_parts = static_cast<int>(sm_count / num_heads_k / num_m_blocks);

  at::Tensor tile_scheduler_metadata =
      torch::empty({num_sm_parts, TileSchedulerMetaDataSize}, options);
  at::Tensor num_splits = torch::empty({batch_size + 1}, options);

  quill_platform::Device_guard device_guard{seqlens_k.device()};
  const cudaStream_t stream = quill_platform::current_stream();

  Mla_metadata_params params = {};
  params.seqlens_k_ptr = seqlens_k_ptr;
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int32_t>();
  params.num_splits_ptr = num_splits.data_ptr<int32_t>();
  params.batch_size = batch_size;
  params.block_size_n = kScheduleBlockSize;
  params.fixed_overhead_num_blocks = kFixedOverheadNumBlocks;
  params.num_sm_parts = num_sm_parts;
  get_mla_metadata_func(params, stream);

  return {tile_scheduler_metadata, num_splits};
}
