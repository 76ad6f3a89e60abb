// Numerics of the device math functions as kernels see them on the emulated
// device (computed in device threads, so a worker's or fiber's floating-point
// mode would show), against float64 references: exp2f keeps subnormal
// results, __log2f gives subnormal inputs a finite logarithm, 1.0f / x is
// correctly rounded, expf and logf are within a few ulp; the flush-to-zero
// ex2.approx flushes what it must, and the attention softmax's biased form of
// it (one MUFU.EX2 and one multiply) keeps the subnormal results that
// ex2.approx alone would flush.

#include "quill_platform/device_math.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "attention/softmax.h"
#include "quill_platform/device.h"
#include "test_support.h"

namespace {

enum class Function { exp2, log2, reciprocal, frcp, exp, log, ex2_ftz, softmax_exp2 };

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
    case Function::ex2_ftz:
      y[i] = quill_platform::ex2_approx_ftz(x[i]);
      break;
    case Function::softmax_exp2:  // as the softmax forms it: bias in the addend
      y[i] = quill::exp2_unbias(fmaf(x[i], 1.0f, quill::kExp2Bias));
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

TEST(DeviceMath, Ex2ApproxFtzFlushesSubnormalInputsAndResults) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x;
    float want;
  };
  const Case cases[] = {
      {-126.0f, FLT_MIN},    {-126.5f, 0.0f},
      {-140.0f, 0.0f},       {-149.0f, 0.0f},
      {from_bits(1u), 1.0f}, {-from_bits(0x7FFFFFu), 1.0f},
      {-inf, 0.0f},          {inf, inf},
      {0.0f, 1.0f},          {1.0f, 2.0f},
  };
  std::vector<float> x;
  for (const Case& c : cases) x.push_back(c.x);
  x.push_back(nan);
  const std::vector<float> y = on_device(Function::ex2_ftz, x);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(y[i], cases[i].want) << "x = " << cases[i].x;
  }
  EXPECT_TRUE(std::isnan(y.back()));
}

TEST(DeviceMath, Ex2ApproxFtzIsWithinTwoUlpOverTheNormalRange) {
  std::vector<float> x = uniform(-126.0f, 127.9f, 20000, 7);
  const std::vector<float> y = on_device(Function::ex2_ftz, x);
  for (std::size_t i = 0; i < x.size(); ++i) {
    ASSERT_LE(ulp_error(y[i], std::exp2(double{x[i]})), 2.0) << "x = " << x[i];
  }
}

// The softmax's exponent is at most 0 up to rounding. Over that range the
// biased form is as close as the 2-ulp instruction plus the rounding of the
// biased exponent x + 24 to float (half its spacing, times ln 2, relative),
// plus half the subnormal spacing for results below the normal range; it
// keeps subnormal results, and a result under half the smallest subnormal is 0.
TEST(DeviceMath, SoftmaxExp2KeepsSubnormalResultsWithOneMufu) {
  std::vector<float> x;
  for (int k = 0; k <= 23 * 64; ++k) x.push_back(-149.0f + k / 64.0f);
  for (float v : uniform(-126.0f, 0.0f, 20000, 8)) x.push_back(v);
  for (float v : {0.0f, -1.0f, -0.5f, 1e-6f}) x.push_back(v);
  const std::vector<float> y = on_device(Function::softmax_exp2, x);
  for (std::size_t i = 0; i < x.size(); ++i) {
    SCOPED_TRACE(x[i]);
    const double want = std::exp2(double{x[i]});
    const float biased = x[i] + quill::kExp2Bias;
    const double spacing = std::nextafter(biased, INFINITY) - biased;
    const double bound =
        want * (std::ldexp(1.0, -22) + std::log(2.0) * spacing / 2) + std::ldexp(0.5, -149);
    ASSERT_GT(y[i], 0.0f) << "flushed to zero";
    if (x[i] < -126.0f) ASSERT_LT(y[i], FLT_MIN) << "not subnormal";
    ASSERT_LE(std::fabs(double{y[i]} - want), bound) << "got " << y[i] << ", want " << want;
  }
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> edge = on_device(Function::softmax_exp2, {-inf, -151.0f});
  EXPECT_EQ(edge[0], 0.0f);  // an excluded score
  EXPECT_EQ(edge[1], 0.0f);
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

// pack_pair: two floats rounded to nearest (ties to even) into one word,
// the first in the low half, as the register A operand of the value MMA
// holds them.
TEST(DeviceMath, PackPairPutsTheFirstValueLowAndRoundsToNearestEven) {
  using quill_platform::pack_pair;
  // bf16: 1 + 2^-8 is a tie that rounds to 1, 1 + 3 * 2^-8 one that rounds
  // up to 1 + 2^-6.
  EXPECT_EQ(pack_pair<cutlass::bfloat16_t>(1.0f, -2.0f), 0xC0003F80u);
  EXPECT_EQ(pack_pair<cutlass::bfloat16_t>(1.00390625f, 1.01171875f), 0x3F823F80u);
  // fp16: 1 and 0.5; 1 + 2^-11 ties down to 1.
  EXPECT_EQ(pack_pair<cutlass::half_t>(1.0f, 0.5f), 0x38003C00u);
  EXPECT_EQ(pack_pair<cutlass::half_t>(1.00048828125f, 0.0f), 0x00003C00u);
}

}  // namespace
