// Device math of kernel code beyond the compiler's built-ins.
#pragma once

namespace quill_platform {

// ex2.approx.ftz.f32: one MUFU.EX2, within 2 ulp of 2^x for normal results;
// subnormal inputs count as zero and subnormal results are flushed to zero.
__device__ __forceinline__ float ex2_approx_ftz(float x) {
  float y;
  asm("ex2.approx.ftz.f32 %0, %1;" : "=f"(y) : "f"(x));
  return y;
}

}  // namespace quill_platform
