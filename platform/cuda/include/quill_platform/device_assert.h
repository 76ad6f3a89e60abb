// A failed device-side precondition: the hardware's device-side assertion.
// It prints the condition and its place, stops the thread, and leaves the
// context with cudaErrorAssert, which the host sees at its next
// synchronising call, as with PyTorch's own index checks.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>

// The device runtime's assertion handler, behind assert() in device code;
// declared here so that the check does not depend on NDEBUG.
extern "C" __device__ void __assertfail(const char* condition, const char* file, unsigned int line,
                                        const char* function, std::size_t char_size);

namespace quill_platform {

__device__ __forceinline__ void device_assert_fail(const char* condition, const char* file,
                                                   int line) {
  __assertfail(condition, file, static_cast<unsigned int>(line), "", sizeof(char));
  // The assertion traps; nothing after it may run with the bad value.
  __trap();
}

}  // namespace quill_platform
