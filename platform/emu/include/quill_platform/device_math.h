// Device math of kernel code beyond the compiler's built-ins, with the
// numerics class of the instructions they are on the hardware.
#pragma once

#include <cfloat>
#include <cmath>

namespace quill_platform {

// ex2.approx.ftz.f32: a subnormal input counts as zero and a result below the
// normal range is flushed to zero; normal results are within the
// instruction's 2 ulp (the host's exp2 is closer).
inline float ex2_approx_ftz(float x) {
  if (std::fabs(x) < FLT_MIN) x = 0.0f;
  const float y = std::exp2(x);
  return y < FLT_MIN ? 0.0f : y;
}

}  // namespace quill_platform
