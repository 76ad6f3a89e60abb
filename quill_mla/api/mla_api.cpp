// Host entry points of the two operators: the schedule's checks and launch;
// the attention call described (api/dense_call.h), its results allocated,
// the parameter record and the call of the launchers. Nothing here waits for
// the device or reads device memory.

#include <cutlass/numeric_types.h>
#include <torch/types.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "api/attention_results.h"
#include "api/cache_formats.h"
#include "api/cache_views.h"
#include "api/checks.h"
#include "api/dense_call.h"
#include "api/params_builder.h"
#include "api/shard_positions.h"
#include "attention/dense.h"
#include "common/kv_cache_format.h"
#include "common/params.h"
#include "quill_platform/torch_device.h"
#include "schedule/metadata.h"

constexpr const char* kSeqlensWithoutBatchDimension =
    "seqlens_k must have a batch dimension (batch_size,), got a 0-d tensor";

// Beyond this the 32-bit rounding-up of the query-block count overflows.
constexpr int64_t kMaxHeadsPerHeadK = std::numeric_limits<int32_t>::max() - 63;

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
  quill_platform::check_device_errors();
  check_on_call_device(seqlens_k, "seqlens_k");
  TORCH_CHECK(seqlens_k.is_contiguous());
  // The first line this check has always given: PyTorch's for a check
  // without a message.
  check_seqlens_dtype(seqlens_k,
                      "Expected seqlens_k.dtype() == torch::kInt32 to be true, but got false.  "
                      "(Could this error message be improved?  If so, please report an "
                      "enhancement request to PyTorch.)");

  // Its first dimension is the batch: a 0-d tensor has none (an IndexError,
  // as the size lookup would raise, in words that name the argument).
  TORCH_CHECK_INDEX(seqlens_k.dim() >= 1, kSeqlensWithoutBatchDimension);
  const int batch_size = static_cast<int>(seqlens_k.size(0));
  // The schedule kernel's per-sequence arrays hold MaxBatchSize - 1 sequences.
  TORCH_CHECK(seqlens_k.size(0) < MaxBatchSize, "get_mla_metadata supports at most ",
              MaxBatchSize - 1, " sequences, got ", seqlens_k.size(0));
  TORCH_CHECK(num_heads_k >= 1, "num_heads_k must be at least 1, got ", num_heads_k);
  TORCH_CHECK(num_heads_per_head_k >= 1 && num_heads_per_head_k <= kMaxHeadsPerHeadK,
              "num_heads_per_head_k must be between 1 and ", kMaxHeadsPerHeadK, ", got ",
              num_heads_per_head_k);

  check_sm90("get_mla_metadata");

  int32_t* seqlens_k_ptr = seqlens_k.data_ptr<int32_t>();
  const auto options = seqlens_k.options();

  // Of the device that is current at the call, before the guard below.
  const int sm_count = quill_platform::multiprocessor_count();
  // One attention block per (query block, key head, partition) fits the
  // device in one wave; the order of the truncating divisions matters. When
  // the query blocks and heads alone exceed the multiprocessors, one
  // partition still serves them (the attention grid then takes several
  // waves), and no device gets more partitions than a combine covers.
  const int num_m_blocks = (static_cast<int32_t>(num_heads_per_head_k) + 63) / 64;
  const int num_sm_parts =
      static_cast<int>(std::clamp<int64_t>(sm_count / num_heads_k / num_m_blocks, 1, kMaxSmParts));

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
  const quill_platform::Device_memory_scope device_memory{
      {"seqlens_k", seqlens_k},
      {"tile_scheduler_metadata", tile_scheduler_metadata},
      {"num_splits", num_splits}};
  check_launched(queue_mla_metadata(params, stream));
  quill_platform::check_device_errors();

  return {tile_scheduler_metadata, num_splits};
}

// The attention and combine launches, for the query's dtype.
static void launch_attention(Quill_fwd_mla_params& params, const Attention_inputs& in,
                             const Attention_results& results, const at::Tensor& k_scale,
                             const caffe2::TypeMeta q_dtype) {
  const cudaStream_t stream = quill_platform::current_stream();
  // What the launches may touch (q is the folded view the kernel reads).
  const quill_platform::Device_memory_scope device_memory{
      {"q", in.q},
      {"kcache", in.kcache},
      {"vcache", in.vcache},
      {"seqlens_k", in.seqlens_k},
      {"block_table", in.block_table},
      {"tile_scheduler_metadata", in.tile_scheduler_metadata},
      {"num_splits", in.num_splits},
      {"out", results.out},
      {"softmax_lse", results.softmax_lse},
      {"softmax_lse_accum", results.softmax_lse_accum},
      {"out_accum", results.out_accum},
      {"k_scale", k_scale},
      {"seqlens_k_global", in.seqlens_k_global},
      {"kv_shard_offset", in.kv_shard_offset}};
  // A bf16 or fp16 query, as describe_dense_call checked.
  if (q_dtype == torch::kBFloat16) {
    check_launched(queue_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>(params, stream));
  } else {
    check_launched(queue_mha_fwd_splitkv_mla<cutlass::half_t, 576>(params, stream));
  }
  quill_platform::check_device_errors();
}

// Every dense operator: the call described (or refused), its results
// allocated, and the launches.
static std::vector<at::Tensor> mha_fwd_kvcache_mla_any(const Dense_args& args) {
  quill_platform::check_device_errors();
  // Of the device that is current at the call, before the guard below.
  const bool is_sm90 = current_device_is_sm90();
  TORCH_CHECK(is_sm90);
  const Dense_call call = describe_dense_call(args);
  const Attention_inputs& in = call.in;
  const Dense_sizes& s = call.sizes;

  quill_platform::Device_guard device_guard{in.q.device()};
  Attention_results results =
      allocate_attention_results(in.q, args.head_size_v, in.tile_scheduler_metadata.size(0));
  // An empty query (no heads or no query tokens) has nothing to compute and
  // no grid to launch: its results are empty.
  if (s.folded_rows == 0) {
    return {
        results.out.view({s.batch_size, s.caller_seqlen_q, s.caller_num_heads, args.head_size_v}),
        results.softmax_lse.view({s.batch_size, s.caller_num_heads, s.caller_seqlen_q})};
  }

  const bool flat_fp8 = call.format == Kv_cache_format::kFp8Flat;
  Attention_settings settings = {};
  settings.q_heads_per_head_k = s.q_heads_per_head_k;
  settings.is_causal = s.is_causal;
  settings.softmax_scale = args.softmax_scale;
  settings.max_num_blocks_per_seq = s.max_num_blocks_per_seq;
  settings.kv_cache_format = call.format;
  settings.k_scale_ptr = flat_fp8 ? args.k_scale->data_ptr<float>() : nullptr;
  settings.kv_shard_stride = args.shard.stride;
  Quill_fwd_mla_params params = attention_params(in, results, settings);
  launch_attention(params, in, results,
                   flat_fp8 ? *args.k_scale : at::empty({0}, in.seqlens_k.options()),
                   args.q.dtype());
  return {unfold_out(results.out, s.batch_size, s.caller_seqlen_q, s.q_heads_per_head_k),
          unfold_lse(results.softmax_lse, s.caller_seqlen_q, s.q_heads_per_head_k)};
}

std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache,
                                            const std::optional<at::Tensor>& vcache_,
                                            const int64_t head_size_v, const at::Tensor& seqlens_k,
                                            const at::Tensor& block_table,
                                            const double softmax_scale, bool is_causal_,
                                            const at::Tensor& tile_scheduler_metadata,
                                            const at::Tensor& num_splits) {
  return mha_fwd_kvcache_mla_any({q, kcache, vcache_, head_size_v, seqlens_k, block_table,
                                  softmax_scale, is_causal_, tile_scheduler_metadata, num_splits,
                                  false});
}

std::vector<at::Tensor> mha_fwd_kvcache_mla_fp8(
    at::Tensor& q, const at::Tensor& kcache, const std::optional<at::Tensor>& vcache_,
    const int64_t head_size_v, const at::Tensor& seqlens_k, const at::Tensor& block_table,
    const double softmax_scale, bool is_causal_, const at::Tensor& tile_scheduler_metadata,
    const at::Tensor& num_splits, const std::optional<at::Tensor>& k_scale) {
  return mha_fwd_kvcache_mla_any({q, kcache, vcache_, head_size_v, seqlens_k, block_table,
                                  softmax_scale, is_causal_, tile_scheduler_metadata, num_splits,
                                  true, k_scale});
}

std::vector<at::Tensor> mha_fwd_kvcache_mla_sharded(
    at::Tensor& q, const at::Tensor& kcache, const std::optional<at::Tensor>& vcache_,
    const int64_t head_size_v, const at::Tensor& seqlens_k, const at::Tensor& block_table,
    const double softmax_scale, bool is_causal_, const at::Tensor& tile_scheduler_metadata,
    const at::Tensor& num_splits, const std::optional<at::Tensor>& k_scale,
    const std::optional<at::Tensor>& seqlens_k_global, const int64_t kv_shard_stride,
    const std::optional<at::Tensor>& kv_shard_offset) {
  // A 16-bit cache without a scale takes the 16-bit operator's checks; any
  // other the fp8 one's, as the stable operator routes them.
  const bool sixteen_bit =
      (kcache.scalar_type() == at::kBFloat16 || kcache.scalar_type() == at::kHalf) &&
      (kcache.dim() == 0 || kcache.size(-1) != kFp8GroupedRowBytes);
  const bool fp8 = k_scale.has_value() || !sixteen_bit;
  return mha_fwd_kvcache_mla_any(
      {q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
       tile_scheduler_metadata, num_splits, fp8, k_scale,
       Shard_positions{seqlens_k_global, kv_shard_stride, kv_shard_offset}});
}
