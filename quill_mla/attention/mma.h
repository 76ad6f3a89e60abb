// The attention kernel's warpgroup MMAs: their atoms, the issue of one batch
// over a range of k slices, and a warpgroup's half of the output, which its
// value MMAs accumulate across the key blocks of a piece.
#pragma once

#include <cutlass/numeric_types.h>

#include <cute/tensor.hpp>
#include <type_traits>

#include "quill_platform/device.h"
#include "quill_platform/gmma.h"

namespace quill {

namespace GMMA = cute::SM90::GMMA;

// The warpgroup MMAs of one element type: scores Q K^T with both operands in
// shared memory, and P V with P in registers and V the key tile read in place
// (head dimension contiguous: MN-major).
template <typename Element>
struct Mla_mma_atoms {
  static constexpr bool kBf16 = std::is_same_v<Element, cutlass::bfloat16_t>;
  static_assert(kBf16 || std::is_same_v<Element, cutlass::half_t>, "bf16 or fp16");
  using Scores = std::conditional_t<
      kBf16, quill_platform::MMA_64x64x16_F32BF16BF16_SS<GMMA::Major::K, GMMA::Major::K>,
      quill_platform::MMA_64x64x16_F32F16F16_SS<GMMA::Major::K, GMMA::Major::K>>;
  using ScoresFromRegisters = std::conditional_t<
      kBf16, quill_platform::MMA_64x64x16_F32BF16BF16_RS<GMMA::Major::K, GMMA::Major::K>,
      quill_platform::MMA_64x64x16_F32F16F16_RS<GMMA::Major::K, GMMA::Major::K>>;
  using Values = std::conditional_t<
      kBf16, quill_platform::MMA_64x256x16_F32BF16BF16_RS<GMMA::Major::K, GMMA::Major::MN>,
      quill_platform::MMA_64x256x16_F32F16F16_RS<GMMA::Major::K, GMMA::Major::MN>>;
};

// One batch of warpgroup MMAs over every k slice, committed and not waited
// for: the accumulators (and a register A operand) stay untouched until a
// warpgroup_wait that covers the batch (then warpgroup_fence_operand).
template <int kBegin, int kEnd, typename TiledMma, typename TensorA, typename TensorB,
          typename TensorC>
__device__ __forceinline__ void warpgroup_gemm_issue_slices(TiledMma& tiled_mma, const TensorA& a,
                                                            const TensorB& b, TensorC& c,
                                                            bool zero_init) {
  static_assert(0 <= kBegin && kBegin < kEnd && kEnd <= decltype(cute::size<2>(a))::value);
  quill_platform::warpgroup_fence_operand(c);
  quill_platform::warpgroup_arrive();
  tiled_mma.accumulate_ = zero_init ? GMMA::ScaleOut::Zero : GMMA::ScaleOut::One;
  CUTE_UNROLL
  for (int k = kBegin; k < kEnd; ++k) {
    cute::gemm(tiled_mma, a(cute::_, cute::_, k), b(cute::_, cute::_, k), c);
    tiled_mma.accumulate_ = GMMA::ScaleOut::One;
  }
  quill_platform::warpgroup_commit_batch();
}

// The score MMAs of one key block, committed and not waited for: the first
// kRegisterSlices slices with the query in registers (tQr), the rest with
// both operands in shared memory.
template <int kRegisterSlices, typename TiledMmaR, typename TiledMmaS, typename FragmentQr,
          typename FragmentQ, typename FragmentK, typename FragmentS>
__device__ __forceinline__ void score_gemm_issue(TiledMmaR& tiled_mma_r, TiledMmaS& tiled_mma_s,
                                                 const FragmentQr& tQr, const FragmentQ& tSrQ,
                                                 const FragmentK& tSrK, FragmentS& tSrS) {
  constexpr int kSlices = decltype(cute::size<2>(tSrQ))::value;
  static_assert(kRegisterSlices <= decltype(cute::size<2>(tQr))::value);
  quill_platform::warpgroup_fence_operand(tSrS);
  quill_platform::warpgroup_arrive();
  tiled_mma_r.accumulate_ = GMMA::ScaleOut::Zero;
  CUTE_UNROLL
  for (int k = 0; k < kRegisterSlices; ++k) {
    cute::gemm(tiled_mma_r, tQr(cute::_, cute::_, k), tSrK(cute::_, cute::_, k), tSrS);
    tiled_mma_r.accumulate_ = GMMA::ScaleOut::One;
  }
  tiled_mma_s.accumulate_ = kRegisterSlices > 0 ? GMMA::ScaleOut::One : GMMA::ScaleOut::Zero;
  CUTE_UNROLL
  for (int k = kRegisterSlices; k < kSlices; ++k) {
    cute::gemm(tiled_mma_s, tSrQ(cute::_, cute::_, k), tSrK(cute::_, cute::_, k), tSrS);
    tiled_mma_s.accumulate_ = GMMA::ScaleOut::One;
  }
  quill_platform::warpgroup_commit_batch();
}

// A warpgroup's half of the value product, kept across the key blocks of a
// piece: the value MMA, the accumulator of the warpgroup's 256 output
// columns, and the probabilities as the MMA's register A operand (the score
// accumulator, rounded to T value by value, is already in that fragment
// order). Both roles have one, made before the role branch: the epilogue
// after it takes the accumulator of either. The record names compute_piece's
// MMA and fragments rather than holding them, and is built in place rather
// than returned by a function: held in it, or returned, they leave the front
// end in an order in which ptxas schedules warpgroup 1's steady key block two
// instructions longer (16-bit non-causal instances).
template <typename TiledMma, typename Accumulator, typename Probabilities>
struct Output_half {
  TiledMma& tiled_mma_o;
  Accumulator& tOrO;
  Probabilities& tOrP;
};

}  // namespace quill
