// Runtime API used by launchers and entry points: the CUDA runtime itself.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <utility>

namespace quill_platform {

// Queues `kernel` on `stream` with an explicit configuration.
template <class... Params, class... Args>
inline void launch_kernel(void (*kernel)(Params...), dim3 grid, dim3 block,
                          std::size_t dynamic_smem, cudaStream_t stream, Args&&... args) {
  kernel<<<grid, block, dynamic_smem, stream>>>(std::forward<Args>(args)...);
}

// The calling thread's current device.
inline cudaError_t current_device(int* device) { return cudaGetDevice(device); }

}  // namespace quill_platform
