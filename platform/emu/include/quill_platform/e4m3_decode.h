// e4m3 (float8_e4m3fn: sign, 4 exponent bits of bias 7, 3 mantissa bits, no
// infinities, S.1111.111 NaN) to 16-bit floats, decoded bit by bit as the
// hardware's conversion does: every e4m3 value is exactly an fp16 value, and
// NaN codes give the canonical fp16 NaN 0x7FFF.
#pragma once

#include <cstdint>

namespace quill_platform {

inline uint32_t e4m3_to_f16(uint32_t code) {
  const uint32_t sign = (code & 0x80u) << 8;
  const uint32_t exponent = (code >> 3) & 0xFu;
  uint32_t mantissa = code & 0x7u;
  if (exponent == 0xFu && mantissa == 0x7u) return 0x7FFFu;
  if (exponent != 0) return sign | ((exponent + 15 - 7) << 10) | (mantissa << 7);
  if (mantissa == 0) return sign;
  // Subnormal m x 2^-9: normal in fp16, the leading bit moved into the
  // implicit one.
  int e = 1 - 7 + 15;  // exponent field of 2^-6
  while ((mantissa & 0x8u) == 0) {
    mantissa <<= 1;
    --e;
  }
  return sign | (uint32_t(e) << 10) | ((mantissa & 0x7u) << 7);
}

// Codes in bits 0-7 and 8-15 of `codes` to the fp16 values in bits 0-15 and
// 16-31 of the result.
inline uint32_t e4m3x2_to_f16x2(uint32_t codes) {
  return e4m3_to_f16(codes & 0xFFu) | (e4m3_to_f16((codes >> 8) & 0xFFu) << 16);
}

// Four codes (bytes 0-3 of `codes`) to two fp16 pairs: bytes 0-1 into
// halves[0], bytes 2-3 into halves[1].
inline void e4m3x4_to_f16x2x2(uint32_t codes, uint32_t (&halves)[2]) {
  halves[0] = e4m3x2_to_f16x2(codes & 0xFFFFu);
  halves[1] = e4m3x2_to_f16x2(codes >> 16);
}

}  // namespace quill_platform
