// Numerics of the device math functions as kernels see them on the emulated
// device (computed in device threads, so a worker's or fiber's floating-point
// mode would show), against float64 references: exp2f keeps subnormal
// results, __log2f gives subnormal inputs a finite logarithm, 1.0f / x is
// correctly rounded, expf and logf are within a few ulp.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "quill_platform/device.h"
#include "test_support.h"

namespace {

enum class Function { exp2, log2, reciprocal, frcp, exp, log };

__global__ void apply_kernel(Function f, const float* x, float* y, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  switch (f) {
    case Function::exp2:
      y[i] = exp2f(x[i]);
      break;
    case Function::log2:
      y[i] = __log2f(x[i]);
      break;
    case Function::reciprocal:
      y[i] = 1.0f / x[i];
      break;
    case Function::frcp:
      y[i] = __frcp_rn(x[i]);
      break;
    case Function::exp:
      y[i] = expf(x[i]);
      break;
    case Function::log:
      y[i] = logf(x[i]);
      break;
  }
}

std::vector<float> on_device(Function f, const std::vector<float>& x) {
  std::vector<float> y(x.size(), std::numeric_limits<float>::quiet_NaN());
  const int n = static_cast<int>(x.size());
  {
    const Declared_buffers declared(x, y);
    quill_platform::launch_kernel(apply_kernel, dim3((n + 127) / 128), dim3(128), 0, nullptr, f,
                                  x.data(), y.data(), n);
  }
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  return y;
}

// |got - want| in units of the float spacing at `want`; below the normal
// range that spacing is the subnormal one, 2^-149.
double ulp_error(float got, double want) {
  if (std::isinf(want) || std::isinf(got)) return got == want ? 0.0 : HUGE_VAL;
  const int exponent = want == 0.0 ? -126 : std::max(std::ilogb(want), -126);
  return std::fabs(double{got} - want) / std::ldexp(1.0, exponent - 23);
}

std::uint32_t bits(float x) {
  std::uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

float from_bits(std::uint32_t b) {
  float x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// Finite floats of every exponent and sign, from random bit patterns.
std::vector<float> random_finite(int count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> x;
  while (static_cast<int>(x.size()) < count) {
    const float v = from_bits(static_cast<std::uint32_t>(rng()));
    if (std::isfinite(v)) x.push_back(v);
  }
  return x;
}

std::vector<float> uniform(float lo, float hi, int count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> x(count);
  for (float& v : x) v = d(rng);
  return x;
}

TEST(DeviceMath, Exp2fKeepsSubnormalResultsBetweenMinus149AndMinus126) {
  std::vector<float> x;
  for (int k = 0; k <= 23 * 64; ++k) x.push_back(-149.0f + k / 64.0f);
  const std::vector<float> y = on_device(Function::exp2, x);
  for (std::size_t i = 0; i < x.size(); ++i) {
    SCOPED_TRACE(x[i]);
    const double want = std::exp2(double{x[i]});
    EXPECT_GT(y[i], 0.0f) << "flushed to zero";
    if (x[i] < -126.0f) {
      EXPECT_LT(y[i], FLT_MIN) << "not subnormal";
    }
    EXPECT_LE(ulp_error(y[i], want), 2.0) << "got " << y[i] << ", want " << want;
  }
}

TEST(DeviceMath, Exp2fIsWithinTwoUlpOverTheNormalRange) {
  std::vector<float> x = uniform(-126.0f, 127.9f, 20000, 1);
  for (float v : {-126.0f, -1.0f, -0.5f, 0.0f, 0.5f, 1.0f, 10.0f, 127.0f}) x.push_back(v);
  const std::vector<float> y = on_device(Function::exp2, x);
  for (std::size_t i = 0; i < x.size(); ++i) {
    ASSERT_LE(ulp_error(y[i], std::exp2(double{x[i]})), 2.0) << "x = " << x[i];
  }
}

TEST(DeviceMath, Exp2fHasTheLimitsOfTheInstruction) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> y = on_device(Function::exp2, {-inf, inf, -151.0f, 128.0f, 0.0f});
  EXPECT_EQ(y[0], 0.0f);
  EXPECT_EQ(y[1], inf);
  EXPECT_EQ(y[2], 0.0f);  // a quarter of the smallest subnormal rounds to zero
  EXPECT_EQ(y[3], inf);
  EXPECT_EQ(y[4], 1.0f);
}

TEST(DeviceMath, Log2fGivesSubnormalInputsTheirFiniteLogarithm) {
  std::vector<float> x;
  for (int e = -149; e < -126; ++e) x.push_back(std::ldexp(1.0f, e));
  for (std::uint32_t b : {1u, 2u, 3u, 5u, 0x1234u, 0x3FFFFFu, 0x400000u, 0x555555u, 0x7FFFFFu}) {
    x.push_back(from_bits(b));
  }
  for (float v : random_finite(4000, 2)) x.push_back(from_bits((bits(v) & 0x007FFFFFu) | 1u));
  const std::vector<float> y = on_device(Function::log2, x);
  for (std::size_t i = 0; i < x.size(); ++i) {
    SCOPED_TRACE(x[i]);
    ASSERT_TRUE(std::isfinite(y[i])) << "got " << y[i];
    ASSERT_LE(ulp_error(y[i], std::log2(double{x[i]})), 2.0) << "got " << y[i];
  }
}

TEST(DeviceMath, Log2fIsWithinTwoUlpForNormalInputs) {
  std::vector<float> x;
  for (float v : random_finite(20000, 3)) x.push_back(std::fabs(v) < FLT_MIN ? 1.5f : std::fabs(v));
  const std::vector<float> y = on_device(Function::log2, x);
  for (std::size_t i = 0; i < x.size(); ++i) {
    ASSERT_LE(ulp_error(y[i], std::log2(double{x[i]})), 2.0) << "x = " << x[i];
  }
}

// The float quotient of the float64 quotient is correctly rounded: float64
// carries more than twice float's precision plus two bits, so rounding twice
// gives the same float as rounding the exact quotient once.
float correctly_rounded_reciprocal(float x) { return static_cast<float>(1.0 / double{x}); }

class DeviceMathReciprocal : public testing::TestWithParam<Function> {};

TEST_P(DeviceMathReciprocal, IsCorrectlyRounded) {
  std::vector<float> x = random_finite(30000, 4);
  const float inf = std::numeric_limits<float>::infinity();
  // Zeros, infinities, subnormals (whose reciprocal overflows) and large
  // values (whose reciprocal is subnormal, not flushed).
  for (float v : {0.0f, -0.0f, inf, -inf, from_bits(1u), -from_bits(0x7FFFFFu), 3.0e38f,
                  -1.7014118e38f, 8.5070592e37f, 1.0f, 3.0f, -7.0f}) {
    x.push_back(v);
  }
  const std::vector<float> y = on_device(GetParam(), x);
  for (std::size_t i = 0; i < x.size(); ++i) {
    ASSERT_EQ(bits(y[i]), bits(correctly_rounded_reciprocal(x[i])))
        << "x = " << x[i] << ", got " << y[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, DeviceMathReciprocal,
                         testing::Values(Function::reciprocal, Function::frcp),
                         [](const testing::TestParamInfo<Function>& info) {
                           return info.param == Function::frcp ? "FrcpRn" : "OneOverX";
                         });

TEST(DeviceMath, ExpfIsWithinTwoUlpIncludingSubnormalResults) {
  std::vector<float> x = uniform(-103.0f, 88.7f, 30000, 5);
  const std::vector<float> y = on_device(Function::exp, x);
  for (std::size_t i = 0; i < x.size(); ++i) {
    ASSERT_LE(ulp_error(y[i], std::exp(double{x[i]})), 2.0) << "x = " << x[i] << ", got " << y[i];
  }
}

TEST(DeviceMath, LogfIsWithinTwoUlpIncludingSubnormalInputs) {
  std::vector<float> x;
  for (float v : random_finite(30000, 6)) x.push_back(v == 0.0f ? 1.0f : std::fabs(v));
  const std::vector<float> y = on_device(Function::log, x);
  for (std::size_t i = 0; i < x.size(); ++i) {
    ASSERT_LE(ulp_error(y[i], std::log(double{x[i]})), 2.0) << "x = " << x[i] << ", got " << y[i];
  }
}

}  // namespace
