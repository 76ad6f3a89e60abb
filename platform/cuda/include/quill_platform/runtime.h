// Runtime API used by launchers and entry points: the CUDA runtime itself.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <tuple>
#include <utility>

namespace quill_platform {

// Queues `kernel` on `stream` with an explicit configuration: what a
// triple-chevron launch does, through the runtime's own entry, so that host
// code without device code (the entry points) compiles as plain C++. A
// refused launch is left for cudaGetLastError, as after `<<<...>>>`.
template <class... Params, class... Args>
inline void launch_kernel(void (*kernel)(Params...), dim3 grid, dim3 block,
                          std::size_t dynamic_smem, cudaStream_t stream, Args&&... args) {
  std::tuple<Params...> values(std::forward<Args>(args)...);
  std::apply(
      [&](auto&... value) {
        void* pointers[] = {static_cast<void*>(&value)..., nullptr};
        static_cast<void>(cudaLaunchKernel(reinterpret_cast<const void*>(kernel), grid, block,
                                           pointers, dynamic_smem, stream));
      },
      values);
}

// The calling thread's current device.
inline cudaError_t current_device(int* device) { return cudaGetDevice(device); }

}  // namespace quill_platform
