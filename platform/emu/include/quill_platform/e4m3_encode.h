// float32 -> e4m3 (float8_e4m3fn) conversion of kernel code on the emulated
// device, bit for bit the hardware's cvt.rn.satfinite.e4m3x2.f32: round to
// nearest, ties to even (on the subnormal grid of 2^-9 below 2^-6); finite
// values and infinities beyond the largest finite code saturate to +-448
// with their sign; NaN becomes the NaN code 0x7F. Zeros and results that
// round to zero keep their sign.
#pragma once

#include <cstdint>
#include <cstring>

namespace quill_platform {

namespace e4m3_detail {

inline uint8_t encode(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const uint8_t sign = static_cast<uint8_t>((bits >> 24) & 0x80u);
  const uint32_t magnitude = bits & 0x7FFFFFFFu;
  if (magnitude > 0x7F800000u) return 0x7F;  // NaN
  // 448 = 1.110b x 2^8 (0x43E00000): at and above it, including infinity,
  // the result is the largest finite code (the midpoint 464 rounds to its
  // even neighbour 448, anything above would round past the format).
  if (magnitude >= 0x43E00000u) return sign | 0x7E;
  const int exponent = static_cast<int>(magnitude >> 23) - 127;
  // float32 subnormals (and zero) lie far below half the smallest e4m3
  // subnormal, 2^-10.
  if (exponent < -11) return sign;
  const uint32_t significand = (magnitude & 0x7FFFFFu) | 0x800000u;  // 1.m x 2^23
  // The quantum of the result: 2^(exponent - 3) in the normal range
  // (exponent >= -6), the subnormal spacing 2^-9 below it.
  const int quantum = exponent >= -6 ? exponent - 3 : -9;
  const int shift = quantum - (exponent - 23);  // 20 .. 25
  const uint32_t kept = significand >> shift;
  const uint32_t rest = significand & ((1u << shift) - 1u);
  const uint32_t half = 1u << (shift - 1);
  const uint32_t rounded = kept + ((rest > half || (rest == half && (kept & 1u))) ? 1u : 0u);
  // A normal result is ((exponent + 7) << 3) + mantissa with the leading 1
  // (8) removed; a rounding carry into the next binade (16) lands on the
  // next exponent's code, and a subnormal that rounds up to 8 is 2^-6.
  const uint32_t code =
      exponent >= -6 ? (static_cast<uint32_t>(exponent + 7) << 3) + rounded - 8u : rounded;
  return sign | static_cast<uint8_t>(code);
}

}  // namespace e4m3_detail

// The codes of `lo` (byte 0) and `hi` (byte 1).
inline uint16_t e4m3x2_encode(float lo, float hi) {
  return static_cast<uint16_t>(e4m3_detail::encode(lo) | (e4m3_detail::encode(hi) << 8));
}

}  // namespace quill_platform
