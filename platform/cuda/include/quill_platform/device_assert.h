// A failed device-side precondition: the thread traps, the kernel stops and
// the context is left with the trap's launch failure, which the host sees at
// its next synchronising call, as with PyTorch's own index checks.
//
// No message is printed: the runtime's assertion handler (__assertfail) and
// printf are function calls, and one call anywhere in a kernel that issues
// warpgroup MMAs makes ptxas serialise every one of them (C7510, "wgmma
// pipeline crossing function boundary"). The emulated device reports the
// condition and its place.
#pragma once

#include <cuda_runtime.h>

namespace quill_platform {

__device__ __forceinline__ void device_assert_fail(const char* /*condition*/, const char* /*file*/,
                                                   int /*line*/, const char* /*item*/ = nullptr,
                                                   long long /*index*/ = 0,
                                                   const char* /*value_name*/ = nullptr,
                                                   double /*value*/ = 0.0,
                                                   const char* /*remedy*/ = nullptr) {
  __trap();
}

}  // namespace quill_platform
