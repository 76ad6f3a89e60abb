// The subset of the CUDA runtime API that the launchers use, with the
// runtime's semantics and error wording.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "quill_emu/execution.h"
#include "quill_emu/runtime_types.h"

// Returns the calling host thread's last error and resets it to cudaSuccess.
cudaError_t cudaGetLastError();
// Returns the calling host thread's last error without resetting it.
cudaError_t cudaPeekAtLastError();
const char* cudaGetErrorString(cudaError_t error);

namespace quill_emu {
cudaError_t set_function_attribute(const void* function, cudaFuncAttribute attribute, int value);
}  // namespace quill_emu

template <class... Params>
cudaError_t cudaFuncSetAttribute(void (*function)(Params...), cudaFuncAttribute attribute,
                                 int value) {
  return quill_emu::set_function_attribute(reinterpret_cast<const void*>(function), attribute,
                                           value);
}

namespace quill_emu {

// Validates the configuration like the runtime does and, when it is accepted,
// runs every block of the grid before returning. A refused configuration sets
// the calling thread's last error and runs nothing.
template <class... Params, class... Args>
void launch_kernel(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t dynamic_smem,
                   cudaStream_t stream, Args&&... args) {
  // The arguments are copied once at launch, as into the parameter space of
  // the device; each thread then receives its own by-value copy.
  std::tuple<std::decay_t<Params>...> parameters(std::forward<Args>(args)...);
  auto body = [&parameters, kernel]() {
    std::apply([kernel](auto... copies) { kernel(copies...); }, parameters);
  };
  Launch launch{reinterpret_cast<const void*>(kernel),
                grid,
                block,
                dynamic_smem,
                stream,
                Kernel_body{&body, [](void* f) { (*static_cast<decltype(body)*>(f))(); }}};
  run_launch(launch);
}

}  // namespace quill_emu
