// Device math functions of the kernels, with the numerics class of the
// hardware instructions they compile to on sm_90 (no fast math):
// - exp2f is ex2.approx.f32 without flush to zero: subnormal results stay;
//   the host's exp2f is within the hardware's 2 ulp and keeps them too.
// - __log2f is lg2.approx.f32, whose non-ftz form scales a subnormal input by
//   2^24 first, so subnormals get a finite logarithm, as the host's log2f.
// - 1.0f / x is correctly rounded on both (rcp.rn); __frcp_rn spells it out.
// - expf and logf are the full-precision library routines on both.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

inline float __log2f(float x) { return std::log2(x); }
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float __fdiv_rn(float x, float y) { return x / y; }
inline float __fmul_rn(float x, float y) { return x * y; }
inline float __fadd_rn(float x, float y) { return x + y; }
inline float __fmaf_rn(float x, float y, float z) { return std::fma(x, y, z); }

inline int __float_as_int(float x) {
  int i;
  std::memcpy(&i, &x, sizeof i);
  return i;
}
inline float __int_as_float(int i) {
  float x;
  std::memcpy(&x, &i, sizeof x);
  return x;
}
inline unsigned int __float_as_uint(float x) {
  unsigned int i;
  std::memcpy(&i, &x, sizeof i);
  return i;
}
inline float __uint_as_float(unsigned int i) {
  float x;
  std::memcpy(&x, &i, sizeof x);
  return x;
}
