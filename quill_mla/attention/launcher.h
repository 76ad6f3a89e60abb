// The split-KV attention kernel, the combine kernel and their launcher.
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>
#include <type_traits>

#include "attention/combine.h"
#include "attention/dense.h"
#include "attention/kernel.h"
#include "attention/traits.h"
#include "common/kv_cache_format.h"
#include "common/launch_status.h"
#include "common/params.h"
#include "quill_platform/device.h"
#include "quill_platform/runtime.h"

// The combine kernel of these traits for a split capacity.
template <typename Kernel_traits, int kMaxSplits>
inline constexpr auto combine_instance = &quill::quill_fwd_splitkv_mla_combine_kernel<
    typename Kernel_traits::Element, typename Kernel_traits::ElementAccum,
    typename Kernel_traits::index_t, Kernel_traits::kHeadDimV, kMaxSplits>;

template <typename Kernel_traits, bool Is_causal, Kv_cache_format kFormat, bool kSparse,
          typename SharedStorage>
inline constexpr auto attention_instance =
    &quill::quill_fwd_splitkv_mla_kernel<Kernel_traits, Is_causal, kFormat, kSparse, SharedStorage>;

// Lets `kKernel` use `bytes` of dynamic shared memory. The attribute belongs
// to the function on a device and keeps its value, so it is set once per
// device (from whichever thread gets there first) instead of on every call;
// the runtime's answer is kept with it, as a retry would get the same.
template <auto kKernel>
cudaError_t allow_dynamic_shared_memory(int bytes) {
  constexpr int kTrackedDevices = 64;
  static std::once_flag done[kTrackedDevices];
  static cudaError_t answer[kTrackedDevices];
  int device = 0;
  const cudaError_t found = quill_platform::current_device(&device);
  if (found != cudaSuccess) return found;
  const auto set = [bytes] {
    return cudaFuncSetAttribute(kKernel, cudaFuncAttributeMaxDynamicSharedMemorySize, bytes);
  };
  if (device < 0 || device >= kTrackedDevices) return set();
  std::call_once(done[device], [&] { answer[device] = set(); });
  return answer[device];
}

// The attention kernel of one key-cache format: instantiated per element
// type and format in the units generated from attention/instances/instances.json
// (instance.cu.in), so that the fp8 instances compile in translation units of
// their own. The sparse kernels
// (key rows named by an index list, attention/sparse_rows.h) are
// non-causal only: a query token's keys are a set, not a prefix.
template <typename T, Kv_cache_format kFormat, bool kSparse = false>
Launch_status launch_attention_kernel(Quill_fwd_mla_params& params, cudaStream_t stream) {
  using Kernel_traits = quill::Mla_kernel_traits<T>;
  using SharedStorage = quill::SharedStorageMLA<Kernel_traits>;
  const int num_m_block = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
  constexpr auto non_causal =
      attention_instance<Kernel_traits, false, kFormat, kSparse, SharedStorage>;
  constexpr int kSharedBytes = sizeof(SharedStorage);
  auto attention = non_causal;
  auto allowed = cudaSuccess;
  if constexpr (kSparse) {
    allowed = allow_dynamic_shared_memory<non_causal>(kSharedBytes);
  } else {
    constexpr auto causal = attention_instance<Kernel_traits, true, kFormat, false, SharedStorage>;
    if (params.is_causal) {
      attention = causal;
      allowed = allow_dynamic_shared_memory<causal>(kSharedBytes);
    } else {
      allowed = allow_dynamic_shared_memory<non_causal>(kSharedBytes);
    }
  }
  QUILL_RETURN_UNLESS_OK(QUILL_RUNTIME_STATUS(allowed));
  quill_platform::launch_kernel(attention, dim3(num_m_block, params.num_heads, params.num_sm_parts),
                                dim3(Kernel_traits::kNThreads), kSharedBytes, stream, params);
  return QUILL_LAST_LAUNCH_STATUS();
}

// Every instance served (attention/instances/instances.json), each compiled in
// a translation unit of its own.
#include "attention/instances/declarations.h"

// Why the launcher cannot take `params`, checked before anything is queued:
// the requirements of the kernels on a record, in the order a direct caller
// meets them. kLaunchOk when it can.
template <bool kSparse, bool kBf16>
Launch_status attention_record_refusal(const Quill_fwd_mla_params& params) {
  QUILL_REFUSE_UNLESS(params.d_v == 512);
  QUILL_REFUSE_UNLESS(params.k_ptr == params.v_ptr);
  if constexpr (kSparse) QUILL_REFUSE_UNLESS(!params.is_causal);
  // Any power of two up to kMaxPageBlockSize: the kernels walk pages by its
  // log2.
  QUILL_REFUSE_UNLESS(params.page_block_size >= 1 && params.page_block_size <= kMaxPageBlockSize &&
                      (params.page_block_size & (params.page_block_size - 1)) == 0);
  QUILL_REFUSE_UNLESS(params.seqlens_k_global_ptr == nullptr || params.kv_shard_stride >= 1);
  QUILL_REFUSE_UNLESS(
      params.kv_cache_format == Kv_cache_format::k16Bit ||
      (params.kv_cache_format == Kv_cache_format::kFp8Flat && params.k_scale_ptr != nullptr) ||
      (params.kv_cache_format == Kv_cache_format::kFp8Grouped && kBf16));
  if constexpr (kSparse) QUILL_REFUSE_UNLESS(params.kv_cache_format != Kv_cache_format::kFp8Flat);
  QUILL_REFUSE_UNLESS(quill::combine_row_groups(params.num_heads, params.seqlen_q) <=
                      std::numeric_limits<int32_t>::max());
  // A sequence has at most num_sm_parts splits, which a combine instance
  // must cover.
  QUILL_REFUSE_UNLESS(params.num_sm_parts <= kMaxSmParts);
  return kLaunchOk;
}

// The attention kernel of the record's cache format.
template <typename T, bool kSparse>
Launch_status launch_attention_of_format(Quill_fwd_mla_params& params, cudaStream_t stream) {
  constexpr bool kBf16 = std::is_same_v<T, cutlass::bfloat16_t>;
  if constexpr (kSparse) {
    static_assert(kBf16, "sparse instances for bf16 queries");
    if (params.kv_cache_format == Kv_cache_format::kFp8Grouped) {
      return launch_attention_kernel<T, Kv_cache_format::kFp8Grouped, true>(params, stream);
    }
    return launch_attention_kernel<T, Kv_cache_format::k16Bit, true>(params, stream);
  } else {
    switch (params.kv_cache_format) {
      case Kv_cache_format::kFp8Flat:
        return launch_attention_kernel<T, Kv_cache_format::kFp8Flat>(params, stream);
      case Kv_cache_format::kFp8Grouped:
        // Refused for other queries by attention_record_refusal.
        if constexpr (kBf16)
          return launch_attention_kernel<T, Kv_cache_format::kFp8Grouped>(params, stream);
        return kLaunchOk;
      default:
        return launch_attention_kernel<T, Kv_cache_format::k16Bit>(params, stream);
    }
  }
}

template <typename Kernel_traits, typename SharedStorage, bool kSparse = false>
Launch_status run_quill_splitkv_fwd_mla(Quill_fwd_mla_params& params, cudaStream_t stream) {
  static_assert(Kernel_traits::kBlockN == kScheduleBlockSize, "key blocks of the schedule's size");
  using T = typename Kernel_traits::Element;
  QUILL_RETURN_UNLESS_OK(
      (attention_record_refusal<kSparse, std::is_same_v<T, cutlass::bfloat16_t>>(params)));
  params.page_block_size_log2 = 0;
  while ((1 << params.page_block_size_log2) < params.page_block_size) ++params.page_block_size_log2;
  QUILL_RETURN_UNLESS_OK((launch_attention_of_format<T, kSparse>(params, stream)));

  // Row groups of the split sequences, found on the device from the
  // schedule: one short block per partition and row group when nothing was
  // split, and the grid stays the same for every set of key lengths.
  const int64_t row_groups = quill::combine_row_groups(params.num_heads, params.seqlen_q);
  const dim3 combine_grid(static_cast<unsigned int>(row_groups),
                          static_cast<unsigned int>(params.num_sm_parts));
  // The smallest instance whose capacity covers every sequence's splits; a
  // sequence has at most num_sm_parts of them.
  const int parts = params.num_sm_parts;
  static_assert(kMaxSmParts == 160, "the largest combine instance covers kMaxSmParts splits");
  auto combine = parts <= 32    ? combine_instance<Kernel_traits, 32>
                 : parts <= 64  ? combine_instance<Kernel_traits, 64>
                 : parts <= 96  ? combine_instance<Kernel_traits, 96>
                 : parts <= 128 ? combine_instance<Kernel_traits, 128>
                                : combine_instance<Kernel_traits, 160>;
  quill_platform::launch_kernel(combine, combine_grid, dim3(quill::kCombineThreads), 0, stream,
                                params);
  return QUILL_LAST_LAUNCH_STATUS();
}

template <typename T, int kHeadDim>
Launch_status queue_mha_fwd_splitkv_mla(Quill_fwd_mla_params& params, cudaStream_t stream) {
  static_assert(kHeadDim == 576, "the one supported head size");
  using Kernel_traits = quill::Mla_kernel_traits<T>;
  return run_quill_splitkv_fwd_mla<Kernel_traits, quill::SharedStorageMLA<Kernel_traits>>(params,
                                                                                          stream);
}

// The sparse launcher of attention/sparse.h, for queries of type T.
template <typename T>
Launch_status queue_mha_fwd_sparse_splitkv_mla(Quill_fwd_mla_params& params, cudaStream_t stream) {
  using Kernel_traits = quill::Mla_kernel_traits<T>;
  return run_quill_splitkv_fwd_mla<Kernel_traits, quill::SharedStorageMLA<Kernel_traits>, true>(
      params, stream);
}
