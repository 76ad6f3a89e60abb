// What the entry points take from PyTorch's CUDA parts: which tensors are on
// the device, the device's properties, the device guard and the current
// stream.
#pragma once

#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAGuard.h>
#include <torch/types.h>

#include <initializer_list>

namespace quill_platform {

inline bool is_device_tensor(const at::Tensor& tensor) { return tensor.is_cuda(); }

// What the entry points' messages call the device their calls run on
// ("q must be on CUDA").
inline constexpr const char* kDeviceName = "CUDA";

// Of the calling thread's current device.
inline int multiprocessor_count() {
  return at::cuda::getCurrentDeviceProperties()->multiProcessorCount;
}
inline int compute_capability_major() { return at::cuda::getCurrentDeviceProperties()->major; }
inline int compute_capability_minor() { return at::cuda::getCurrentDeviceProperties()->minor; }

// Makes the tensor's device current for its lifetime.
using Device_guard = at::cuda::CUDAGuard;

// The current stream of the current device.
inline cudaStream_t current_stream() { return at::cuda::getCurrentCUDAStream().stream(); }

// Kernels run asynchronously: an error of a running kernel surfaces at
// PyTorch's next synchronising call, so there is nothing to ask here.
inline void check_device_errors() {}

}  // namespace quill_platform

namespace quill_platform {

struct Named_tensor {
  const char* name;
  const at::Tensor& tensor;
};

// CUDA tensors are device memory already; the device checks every access
// itself.
struct Device_memory_scope {
  Device_memory_scope(std::initializer_list<Named_tensor>) {}
};

}  // namespace quill_platform
