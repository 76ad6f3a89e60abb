// Device math of kernel code beyond the compiler's built-ins.
#pragma once

#include <cutlass/numeric_types.h>

#include <cstdint>
#include <type_traits>

namespace quill_platform {

// ex2.approx.ftz.f32: one MUFU.EX2, within 2 ulp of 2^x for normal results;
// subnormal inputs count as zero and subnormal results are flushed to zero.
__device__ __forceinline__ float ex2_approx_ftz(float x) {
  float y;
  asm("ex2.approx.ftz.f32 %0, %1;" : "=f"(y) : "f"(x));
  return y;
}

// Two floats rounded to nearest into one word of two 16-bit values of
// Element (bf16 or fp16), `low` in the low half: one F2FP, no half swap.
template <class Element>
__device__ __forceinline__ uint32_t pack_pair(float low, float high) {
  static_assert(std::is_same<Element, cutlass::bfloat16_t>::value ||
                    std::is_same<Element, cutlass::half_t>::value,
                "bf16 or fp16");
  uint32_t packed;
  if constexpr (std::is_same<Element, cutlass::bfloat16_t>::value) {
    asm("cvt.rn.bf16x2.f32 %0, %1, %2;" : "=r"(packed) : "f"(high), "f"(low));
  } else {
    asm("cvt.rn.f16x2.f32 %0, %1, %2;" : "=r"(packed) : "f"(high), "f"(low));
  }
  return packed;
}

}  // namespace quill_platform
