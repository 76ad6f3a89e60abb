// Runtime API used by launchers and entry points: the emulated build's own
// implementation of the CUDA runtime subset.
#pragma once

#include "quill_emu/runtime.h"

namespace quill_platform {

// Queues `kernel` on `stream` with an explicit configuration; on the emulated
// device the launch has completed when this returns.
template <class... Params, class... Args>
inline void launch_kernel(void (*kernel)(Params...), dim3 grid, dim3 block,
                          std::size_t dynamic_smem, cudaStream_t stream, Args&&... args) {
  quill_emu::launch_kernel(kernel, grid, block, dynamic_smem, stream, std::forward<Args>(args)...);
}

// The calling thread's current device: the emulator is device 0.
inline cudaError_t current_device(int* device) {
  *device = 0;
  return cudaSuccess;
}

}  // namespace quill_platform
