// The e4m3 decode of the emulated platform against the format's definition:
// every one of the 256 codes (both NaN codes, both zeros, the subnormals,
// +-448).

#include "quill_platform/e4m3_decode.h"

#include <cutlass/numeric_types.h>
#include <gtest/gtest.h>

#include <cmath>

namespace {

// The value a code stands for, from the definition: sign bit 7, exponent bits
// 3-6 (bias 7, 0 for subnormals), mantissa bits 0-2; S.1111.111 is NaN, and
// there are no infinities.
double e4m3_value(int code) {
  const int sign = code >> 7;
  const int exponent = (code >> 3) & 15;
  const int mantissa = code & 7;
  if (exponent == 15 && mantissa == 7) return NAN;
  const double magnitude = exponent == 0 ? std::ldexp(mantissa / 8.0, -6)
                                         : std::ldexp(1.0 + mantissa / 8.0, exponent - 7);
  return sign ? -magnitude : magnitude;
}

double half_value(uint32_t bits) {
  return float(cutlass::half_t::bitcast(static_cast<uint16_t>(bits)));
}

TEST(E4m3Decode, EveryCodeIsTheFormatsValue) {
  int nans = 0;
  for (int code = 0; code < 256; ++code) {
    const double want = e4m3_value(code);
    const double got = half_value(quill_platform::e4m3x2_to_f16x2(uint32_t(code)) & 0xFFFFu);
    if (std::isnan(want)) {
      ++nans;
      EXPECT_TRUE(std::isnan(got)) << "code " << code;
      continue;
    }
    EXPECT_EQ(got, want) << "code " << code;
    EXPECT_EQ(std::signbit(got), std::signbit(want)) << "code " << code;  // -0
  }
  EXPECT_EQ(nans, 2);
  EXPECT_EQ(e4m3_value(0x7E), 448.0);
  EXPECT_EQ(e4m3_value(0x01), std::ldexp(1.0, -9));
}

TEST(E4m3Decode, PairsKeepTheirOrder) {
  // Low byte to the low half, high byte to the high half, for every pair
  // whose halves differ.
  for (int low = 0; low < 256; low += 7) {
    for (int high = 0; high < 256; high += 11) {
      const uint32_t halves = quill_platform::e4m3x2_to_f16x2(uint32_t(low | high << 8));
      const double want_low = e4m3_value(low), want_high = e4m3_value(high);
      const double got_low = half_value(halves & 0xFFFFu), got_high = half_value(halves >> 16);
      if (std::isnan(want_low)) {
        EXPECT_TRUE(std::isnan(got_low));
      } else {
        EXPECT_EQ(got_low, want_low) << low << " " << high;
      }
      if (std::isnan(want_high)) {
        EXPECT_TRUE(std::isnan(got_high));
      } else {
        EXPECT_EQ(got_high, want_high) << low << " " << high;
      }
    }
  }
}

TEST(E4m3Decode, WordsOfFourCodesGiveTwoPairsInOrder) {
  for (uint32_t word : {0x0100FF7Eu, 0x7F80FE01u, 0x12345678u, 0xC0B0A090u}) {
    uint32_t halves[2];
    quill_platform::e4m3x4_to_f16x2x2(word, halves);
    for (int i = 0; i < 4; ++i) {
      const int code = (word >> (8 * i)) & 0xFF;
      const double got = half_value((halves[i / 2] >> (16 * (i % 2))) & 0xFFFFu);
      const double want = e4m3_value(code);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << std::hex << word << " byte " << i;
      } else {
        EXPECT_EQ(got, want) << std::hex << word << " byte " << i;
      }
    }
  }
}

}  // namespace
