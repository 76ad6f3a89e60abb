// A hint that global memory will be read soon: prefetch.global.L2 brings the
// line into L2 without holding a register or waiting. It never faults.
#pragma once

namespace quill_platform {

__device__ __forceinline__ void prefetch_l2(const void* address) {
  asm volatile("prefetch.global.L2 [%0];" ::"l"(address));
}

}  // namespace quill_platform
