// Argument checks that more than one host entry point makes, with their
// messages, and the limits they check against.
#pragma once

#include <torch/types.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>

#include "api/cache_formats.h"
#include "common/launch_status.h"
#include "common/params.h"
#include "common/vectors.h"
#include "quill_platform/torch_device.h"

constexpr double kLog2e = 1.4426950408889634;
// Key/value heads are grid y of the attention launch.
constexpr int64_t kMaxHeadsK = 65535;

// The first of dimensions [0, dims) of `tensor` whose stride is not a whole
// number of 16-byte vectors, or -1. The stride of a dimension of size 1 is
// never applied.
inline int misaligned_stride_dim(const at::Tensor& tensor, int dims) {
  for (int d = 0; d < dims; ++d) {
    if (tensor.size(d) > 1 && !is_16_byte_multiple(tensor.stride(d) * tensor.element_size())) {
      return d;
    }
  }
  return -1;
}

// Refuses a cache view the kernels cannot move in 16-byte vectors, naming
// the pointer or the stride (of the first `dims` of page, token and head) at
// fault. The cache is never copied: it is the largest tensor of the call.
inline void check_cache_vectors(const at::Tensor& cache, const char* name, int dims) {
  TORCH_CHECK(is_16_byte_aligned(cache.data_ptr()), name,
              " must start at a multiple of 16 bytes, got data pointer ", cache.data_ptr());
  static const char* const kDimensions[] = {"page", "token", "head"};
  const int d = misaligned_stride_dim(cache, dims);
  TORCH_CHECK(d < 0, name, "'s ", kDimensions[d], " stride must be a multiple of 16 bytes, got ",
              cache.stride(d), " elements of ", cache.element_size(), " bytes");
}

// The kernels are built for compute capability 9.0 only; elsewhere a launch
// finds no kernel image. Of the device that is current at the call.
inline bool current_device_is_sm90() {
  return quill_platform::compute_capability_major() == 9 &&
         quill_platform::compute_capability_minor() == 0;
}

// Refuses a call of `operator_name` on a device of another compute
// capability, naming the device's.
inline void check_sm90(const char* operator_name) {
  TORCH_CHECK(
      current_device_is_sm90(), operator_name, " needs a device of compute capability 9.0, got ",
      quill_platform::compute_capability_major(), ".", quill_platform::compute_capability_minor());
}

// Pages of a served cache hold a power of two of tokens, up to
// kMaxPageBlockSize: the kernels walk pages by its log2.
inline bool is_served_page_size(int64_t tokens) {
  return tokens >= 1 && tokens <= kMaxPageBlockSize && (tokens & (tokens - 1)) == 0;
}

// Both operators take int32 key lengths, which engines often hold in int64:
// after each operator's own first line, the same second line says how.
inline void check_seqlens_dtype(const at::Tensor& seqlens_k, const char* first_line) {
  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32, first_line, "\nseqlens_k has dtype ",
              seqlens_k.scalar_type(), "; pass seqlens_k.to(torch.int32)");
}

// Masked scores must stay -inf after scaling, which only a positive scale
// keeps; a scale that is not a positive, normal float32 value (in both
// forms the kernels take) is a caller's mistake rather than a use of
// attention. Checked in double, before the narrowing.
inline void check_softmax_scale(double softmax_scale) {
  TORCH_CHECK(std::isfinite(softmax_scale) && softmax_scale >= std::numeric_limits<float>::min() &&
                  softmax_scale * kLog2e <= std::numeric_limits<float>::max(),
              "softmax_scale must be a positive, finite float32 value, got ", softmax_scale);
}

// Every tensor of an attention call lives on the query's device.
inline void check_on_query_device(const at::Tensor& q,
                                  std::initializer_list<const at::Tensor*> tensors) {
  for (const at::Tensor* tensor : tensors) {
    TORCH_CHECK(tensor->device() == q.device(), "all tensors must be on the query's device ",
                q.device(), ", got one on ", tensor->device());
  }
}

// A tensor on the device the call runs on; the message names that device
// ("q must be on CUDA", or the emulated device on its build).
inline void check_on_call_device(const at::Tensor& tensor, const char* name) {
  TORCH_CHECK(quill_platform::is_device_tensor(tensor), name, " must be on ",
              quill_platform::kDeviceName);
}

// `input` itself where the kernels can read it as it is, else a contiguous
// copy in a fresh, aligned allocation. Not contiguous(), which returns a
// contiguous view at an odd offset as it is.
inline at::Tensor readable_or_copy(const at::Tensor& input, bool readable) {
  return readable ? input : input.clone(at::MemoryFormat::Contiguous);
}

// A launcher's refusal of the call, raised as the operator's error with the
// launcher's line. The entry points' own checks come first, with messages
// for the caller: this is what they did not foresee.
inline void check_launched(const Launch_status& status) {
  TORCH_CHECK(is_ok(status), launch_failure_line(status));
}

// A refusal of one of the checks that also answer the fakes
// (api/cache_formats.h), raised as the operator's error.
inline void check_refusal(const std::string& refusal) { TORCH_CHECK(refusal.empty(), refusal); }

// The cache format of a choice, or its refusal raised.
inline Kv_cache_format checked(const Cache_choice& choice) {
  check_refusal(choice.refusal);
  return choice.format;
}

// What the cache checks read of a call's tensors.
inline Key_cache_meta key_cache_meta(const at::Tensor& q, const at::Tensor& kcache,
                                     const std::optional<at::Tensor>& k_scale) {
  Key_cache_meta meta{
      q.scalar_type(), kcache.scalar_type(), kcache.dim() >= 1 ? kcache.size(-1) : 0,
      kcache.device(), std::nullopt,         0,
      std::nullopt};
  if (k_scale.has_value()) {
    meta.k_scale_dtype = k_scale->scalar_type();
    meta.k_scale_numel = k_scale->numel();
    meta.k_scale_device = k_scale->device();
  }
  return meta;
}
