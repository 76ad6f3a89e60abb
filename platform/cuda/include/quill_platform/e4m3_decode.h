// e4m3 (float8_e4m3fn: sign, 4 exponent bits of bias 7, 3 mantissa bits, no
// infinities, S.1111.111 NaN) to 16-bit floats. Every e4m3 value is exactly
// an fp16 value, so the hardware's conversion (one F2FP per pair of codes on
// sm_90) is exact; NaN codes give the canonical fp16 NaN 0x7FFF.
#pragma once

#include <cstdint>

namespace quill_platform {

// Codes in bits 0-7 and 8-15 of `codes` to the fp16 values in bits 0-15 and
// 16-31 of the result.
__device__ __forceinline__ uint32_t e4m3x2_to_f16x2(uint32_t codes) {
  uint32_t halves;
  asm("cvt.rn.f16x2.e4m3x2 %0, %1;" : "=r"(halves) : "h"(static_cast<uint16_t>(codes)));
  return halves;
}

// Four codes (bytes 0-3 of `codes`) to two fp16 pairs: bytes 0-1 into
// halves[0], bytes 2-3 into halves[1]. The 16-bit halves of the word go to
// the conversions as they are, without a shift.
__device__ __forceinline__ void e4m3x4_to_f16x2x2(uint32_t codes, uint32_t (&halves)[2]) {
  asm("{\n\t.reg .b16 lo, hi;\n\tmov.b32 {lo, hi}, %2;\n\t"
      "cvt.rn.f16x2.e4m3x2 %0, lo;\n\tcvt.rn.f16x2.e4m3x2 %1, hi;\n\t}"
      : "=r"(halves[0]), "=r"(halves[1])
      : "r"(codes));
}

}  // namespace quill_platform
