// The float32 -> e4m3 conversion of kernel code, run in device threads,
// against a reference built from the format's definition: sign, four
// exponent bits of bias 7, three mantissa bits, subnormals at exponent 0,
// S.1111.111 the only NaN and no infinity. The expected code of a value is
// the nearest finite code (ties to the even code), with saturation at +-448
// and the sign kept for results that round to zero.

#include "quill_platform/e4m3_encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "quill_platform/device.h"
#include "test_support.h"

namespace {

__global__ void encode_kernel(const float* x, uint16_t* codes, int pairs) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= pairs) return;
  codes[i] = quill_platform::e4m3x2_encode(x[2 * i], x[2 * i + 1]);
}

// Codes of x (padded to an even count) as the device computes them.
std::vector<uint8_t> on_device(std::vector<float> x) {
  const std::size_t n = x.size();
  if (x.size() % 2) x.push_back(0.0f);
  const int pairs = static_cast<int>(x.size() / 2);
  std::vector<uint16_t> codes(pairs, 0xAAAA);
  {
    const Declared_buffers declared(x, codes);
    quill_platform::launch_kernel(encode_kernel, dim3((pairs + 127) / 128), dim3(128), 0, nullptr,
                                  x.data(), codes.data(), pairs);
  }
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  std::vector<uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i)
    bytes[i] = static_cast<uint8_t>(codes[i / 2] >> (8 * (i % 2)));
  return bytes;
}

// The value of a non-negative finite code, from the definition.
double code_value(int code) {
  const int exponent = code >> 3;
  const int mantissa = code & 7;
  return exponent == 0 ? std::ldexp(mantissa / 8.0, -6)
                       : std::ldexp(1.0 + mantissa / 8.0, exponent - 7);
}

constexpr int kLargestFinite = 0x7E;

// The expected code of x: exhaustive search for the nearest of the 127
// non-negative finite codes in float64 (exact for these values).
uint8_t reference_code(float x) {
  if (std::isnan(x)) return 0x7F;
  const uint8_t sign = std::signbit(x) ? 0x80 : 0x00;
  const double magnitude = std::fabs(double{x});
  if (magnitude >= code_value(kLargestFinite)) return sign | kLargestFinite;
  int best = 0;
  for (int code = 1; code <= kLargestFinite; ++code) {
    const double d = std::fabs(code_value(code) - magnitude);
    const double best_d = std::fabs(code_value(best) - magnitude);
    if (d < best_d || (d == best_d && code % 2 == 0)) best = code;
  }
  return sign | static_cast<uint8_t>(best);
}

float from_bits(uint32_t b) {
  float x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

void expect_reference(const std::vector<float>& x) {
  const std::vector<uint8_t> got = on_device(x);
  for (std::size_t i = 0; i < x.size(); ++i) {
    ASSERT_EQ(got[i], reference_code(x[i])) << "x = " << x[i] << " (bits 0x" << std::hex << [&] {
      uint32_t b;
      std::memcpy(&b, &x[i], sizeof b);
      return b;
    }() << ")";
  }
}

TEST(E4m3Encode, EveryCodeValueEncodesToItself) {
  std::vector<float> x;
  for (int code = 0; code <= kLargestFinite; ++code) {
    x.push_back(static_cast<float>(code_value(code)));
    x.push_back(-static_cast<float>(code_value(code)));
  }
  const std::vector<uint8_t> got = on_device(x);
  for (int code = 0; code <= kLargestFinite; ++code) {
    EXPECT_EQ(got[2 * code], code) << code_value(code);
    EXPECT_EQ(got[2 * code + 1], 0x80 | code) << -code_value(code);
  }
}

// Every midpoint between neighbouring codes (a tie: to the even code) and
// the floats just either side of it (to the nearer code), subnormal
// spacing and the binade steps included.
TEST(E4m3Encode, MidpointsRoundToEvenAndTheirNeighboursToTheNearer) {
  std::vector<float> x;
  for (int code = 0; code < kLargestFinite; ++code) {
    const float mid = static_cast<float>((code_value(code) + code_value(code + 1)) / 2);
    ASSERT_EQ(double{mid}, (code_value(code) + code_value(code + 1)) / 2) << "midpoint not exact";
    for (float v : {mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 1000.0f)}) {
      x.push_back(v);
      x.push_back(-v);
    }
  }
  expect_reference(x);
}

TEST(E4m3Encode, SaturatesBeyond448AndKeepsNaN) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> x = {448.0f,  std::nextafter(448.0f, inf),
                                464.0f,  480.0f,
                                1.0e6f,  3.4e38f,
                                inf,     -448.0f,
                                -464.0f, -500.0f,
                                -inf};
  const std::vector<uint8_t> got = on_device(x);
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(got[i], x[i] > 0 ? 0x7E : 0xFE) << "x = " << x[i];
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (uint8_t code : on_device({nan, -nan, from_bits(0x7F800001u), from_bits(0xFFBFFFFFu)})) {
    EXPECT_EQ(code & 0x7F, 0x7F) << "not a NaN code: " << int{code};
  }
}

TEST(E4m3Encode, ZerosAndTinyValuesKeepTheirSign) {
  const float half_tiny = static_cast<float>(std::ldexp(1.0, -10));  // ties to 0
  const std::vector<float> x = {0.0f,
                                -0.0f,
                                from_bits(1u),
                                from_bits(0x80000001u),
                                1e-30f,
                                -1e-30f,
                                half_tiny,
                                -half_tiny,
                                std::nextafter(half_tiny, 1.0f),
                                -std::nextafter(half_tiny, 1.0f)};
  const std::vector<uint8_t> want = {0x00, 0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x80, 0x01, 0x81};
  EXPECT_EQ(on_device(x), want);
}

// Random bit patterns of every exponent near the format's range, and
// uniform values over it.
TEST(E4m3Encode, RandomValuesMatchTheReference) {
  std::mt19937 rng(11);
  std::vector<float> x;
  std::uniform_int_distribution<int> exponent(127 - 14, 127 + 10);  // 2^-14 .. 2^10
  for (int i = 0; i < 40000; ++i) {
    const uint32_t sign = rng() & 0x80000000u;
    const uint32_t mantissa = rng() & 0x7FFFFFu;
    x.push_back(from_bits(sign | static_cast<uint32_t>(exponent(rng)) << 23 | mantissa));
  }
  std::uniform_real_distribution<float> uniform(-500.0f, 500.0f);
  for (int i = 0; i < 20000; ++i) x.push_back(uniform(rng));
  expect_reference(x);
}

}  // namespace
