// wgmma operand elements: every bf16 and fp16 bit pattern (normal,
// subnormal, zero, infinity, NaN, both signs) becomes the float that
// CUTLASS's own conversion gives.

#include <cutlass/bfloat16.h>
#include <cutlass/half.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "quill_emu/gmma_descriptor.h"

namespace {

std::uint32_t bits_of(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

template <class T>
void expect_every_pattern(quill_emu::gmma::Element_type type) {
  for (std::uint32_t pattern = 0; pattern < 0x10000u; ++pattern) {
    const auto bits = static_cast<std::uint16_t>(pattern);
    const float expected = static_cast<float>(T::bitcast(bits));
    const float got = quill_emu::gmma::to_float(type, bits);
    if (std::isnan(expected)) {
      ASSERT_TRUE(std::isnan(got)) << "pattern 0x" << std::hex << pattern;
    } else {
      ASSERT_EQ(bits_of(got), bits_of(expected)) << "pattern 0x" << std::hex << pattern;
    }
  }
}

TEST(OperandElements, Bf16PatternsConvertAsCutlassConverts) {
  expect_every_pattern<cutlass::bfloat16_t>(quill_emu::gmma::Element_type::bf16);
}

TEST(OperandElements, Fp16PatternsConvertAsCutlassConverts) {
  expect_every_pattern<cutlass::half_t>(quill_emu::gmma::Element_type::f16);
}

}  // namespace
