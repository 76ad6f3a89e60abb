// The arithmetic of one wgmma, on operands already read out of shared
// memory and registers.
#pragma once

namespace quill_emu::gmma {

// d (64 x n, row-major) += a (64 x 16, row-major) * b (16 x n, row-major).
// Every element is summed in float32 in one fixed order: its current value
// (C, or zero for scale-d 0), then the products k = 0, 1, ..., 15 in turn,
// each added with one rounding. Chained k-slices continue the same sum, so a
// 64 x N x K product adds its K products in k order onto C. Products of bf16
// or fp16 values are exact in float32 (short of bf16 products that overflow
// or underflow), so the only error is those K roundings: at most about
// K 2^-24 times the sum of |C| and the products' magnitudes. The hardware
// adds the products of a k-slice in an order and internal precision of its
// own; kernels must allow for differences of that size.
void multiply_accumulate(int n, float* d, const float* a, const float* b);

}  // namespace quill_emu::gmma
