// float32 -> e4m3 (float8_e4m3fn) conversion of kernel code: the hardware's
// cvt.rn.satfinite.e4m3x2.f32, two values per instruction. Round to nearest,
// ties to even; finite values and infinities beyond the largest finite code
// saturate to +-448 with their sign; NaN becomes the NaN code 0x7F.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace quill_platform {

// The codes of `lo` (byte 0) and `hi` (byte 1).
__device__ __forceinline__ uint16_t e4m3x2_encode(float lo, float hi) {
  uint16_t codes;
  // The first source goes to the upper byte.
  asm("cvt.rn.satfinite.e4m3x2.f32 %0, %1, %2;" : "=h"(codes) : "f"(hi), "f"(lo));
  return codes;
}

}  // namespace quill_platform
