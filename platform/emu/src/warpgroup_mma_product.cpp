// The product of one wgmma: a 64 x 16 by 16 x n multiply-accumulate in
// float32, in the summation order documented in quill_emu/gmma_product.h.
// The loops work on a 32-wide block of one accumulator row across the 16
// products and run along n, which the compiler vectorises; the order in
// which each element's products are added does not depend on that.

#include "quill_emu/gmma_product.h"

namespace quill_emu::gmma {
namespace {

constexpr int kRows = 64;
constexpr int kDepth = 16;
constexpr int kBlock = 32;

template <int N>
void multiply_accumulate_fixed(float* __restrict d, const float* __restrict a,
                               const float* __restrict b) {
  for (int m = 0; m < kRows; ++m) {
    float* __restrict row = d + m * N;
    const float* __restrict a_row = a + m * kDepth;
    for (int n0 = 0; n0 < N; n0 += kBlock) {
      float sum[kBlock];
      for (int j = 0; j < kBlock; ++j) sum[j] = row[n0 + j];
      for (int k = 0; k < kDepth; ++k) {
        const float x = a_row[k];
        const float* __restrict b_row = b + k * N + n0;
        for (int j = 0; j < kBlock; ++j) sum[j] += x * b_row[j];
      }
      for (int j = 0; j < kBlock; ++j) row[n0 + j] = sum[j];
    }
  }
}

void multiply_accumulate_any(int n, float* __restrict d, const float* __restrict a,
                             const float* __restrict b) {
  for (int m = 0; m < kRows; ++m) {
    for (int k = 0; k < kDepth; ++k) {
      const float x = a[m * kDepth + k];
      for (int j = 0; j < n; ++j) d[m * n + j] += x * b[k * n + j];
    }
  }
}

}  // namespace

void multiply_accumulate(int n, float* d, const float* a, const float* b) {
  switch (n) {
    case 64:
      return multiply_accumulate_fixed<64>(d, a, b);
    case 256:
      return multiply_accumulate_fixed<256>(d, a, b);
    default:
      return multiply_accumulate_any(n, d, a, b);
  }
}

}  // namespace quill_emu::gmma
