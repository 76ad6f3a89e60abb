// The subset of the CUDA runtime API that the launchers use, with the
// runtime's semantics and error wording.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "quill_emu/execution.h"
#include "quill_emu/runtime_types.h"

// cudaGetLastError, cudaPeekAtLastError, cudaGetErrorString and
// cudaFuncSetAttribute are declared by the toolkit's header and defined by the
// emulator with the runtime's semantics: the last error belongs to the calling
// host thread, and reading it with cudaGetLastError resets it.

// The runtime's C++ overload for kernel pointers, which the toolkit's header
// only declares for nvcc.
template <class T>
inline cudaError_t cudaFuncSetAttribute(T* function, cudaFuncAttribute attribute, int value) {
  return ::cudaFuncSetAttribute(reinterpret_cast<const void*>(function), attribute, value);
}

namespace quill_emu {

// Validates the configuration like the runtime does and, when it is accepted,
// runs every block of the grid before returning. A refused configuration sets
// the calling thread's last error and runs nothing.
template <class... Params, class... Args>
void launch_kernel(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t dynamic_smem,
                   cudaStream_t stream, Args&&... args) {
  // The arguments are copied once at launch, as into the parameter space of
  // the device; each thread then receives its own by-value copy. Device
  // threads read nothing of the launch but this frame.
  struct Frame {
    std::tuple<std::decay_t<Params>...> parameters;
    void (*kernel)(Params...);
  };
  Frame frame{std::tuple<std::decay_t<Params>...>(std::forward<Args>(args)...), kernel};
  auto invoke = [](void* context) {
    Frame& f = *static_cast<Frame*>(context);
    std::apply([&f](auto... copies) { f.kernel(copies...); }, f.parameters);
  };
  Launch launch{reinterpret_cast<const void*>(kernel),    grid, block, dynamic_smem, stream,
                Kernel_body{&frame, invoke, sizeof frame}};
  run_launch(launch);
}

}  // namespace quill_emu
