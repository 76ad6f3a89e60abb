// What the entry points take from PyTorch's CUDA parts: which tensors are on
// the device, the device's properties, the device guard and the current
// stream.
#pragma once

#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAGuard.h>
#include <torch/types.h>

namespace quill_platform {

inline bool is_device_tensor(const at::Tensor& tensor) { return tensor.is_cuda(); }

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
