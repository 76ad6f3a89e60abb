// Device math of kernel code beyond the compiler's built-ins, with the
// numerics class of the instructions they are on the hardware.
#pragma once

#include <cutlass/numeric_types.h>

#include <cfloat>
#include <cmath>
#include <cstdint>

namespace quill_platform {

// ex2.approx.ftz.f32: a subnormal input counts as zero and a result below the
// normal range is flushed to zero; normal results are within the
// instruction's 2 ulp (the host's exp2 is closer).
inline float ex2_approx_ftz(float x) {
  if (std::fabs(x) < FLT_MIN) x = 0.0f;
  const float y = std::exp2(x);
  return y < FLT_MIN ? 0.0f : y;
}

// Two floats rounded to nearest into one word of two 16-bit values of
// Element (bf16 or fp16), `low` in the low half, as cvt.rn.{bf16,f16}x2.f32.
template <class Element>
inline std::uint32_t pack_pair(float low, float high) {
  return std::uint32_t{Element(low).raw()} | std::uint32_t{Element(high).raw()} << 16;
}

}  // namespace quill_platform
