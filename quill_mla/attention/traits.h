// Compile-time configuration of the split-KV attention kernel and its
// shared-memory storage.
//
// Every 64-row tile that a warpgroup MMA reads (query, key) and the output
// staging tile are slabs of 64 columns in the 128-byte swizzle of the MMA
// operand descriptors: row i of a slab at byte 128 i, its 16-byte chunk k at
// chunk position k ^ (i % 8). CuTe's K-major SW128 atom is exactly that slab
// shape (8 rows x 64 columns of 16-bit elements, repeated down the rows).
#pragma once

#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cute/container/array_aligned.hpp>
#include <cute/tensor.hpp>

namespace quill {

template <int kHeadDim_, int kBlockM_, int kBlockN_, int kNWarps_, typename Element_,
          int kHeadDimV_>
struct Quill_fwd_kernel_traits_mla {
  using Element = Element_;
  using ElementAccum = float;
  using index_t = int64_t;

  static constexpr int kHeadDim = kHeadDim_;    // query/key head size, the score reduction
  static constexpr int kHeadDimV = kHeadDimV_;  // value head size: the first key columns
  static constexpr int kBlockM = kBlockM_;      // folded query rows per block
  static constexpr int kBlockN = kBlockN_;      // key tokens per block (pages may differ)
  static constexpr int kNWarps = kNWarps_;
  static constexpr int kNThreads = kNWarps * 32;
  static constexpr int kNThreadsPerWarpgroup = 128;
  static_assert(kNThreads == 2 * kNThreadsPerWarpgroup, "a producer and a consumer warpgroup");
  static_assert(kHeadDim % 64 == 0 && kHeadDimV % 64 == 0, "whole 64-column slabs");

  using SmemLayoutAtom = cute::SM90::GMMA::Layout_K_SW128_Atom<Element>;
  using SmemLayoutQ = decltype(cute::tile_to_shape(
      SmemLayoutAtom{}, cute::Shape<cute::Int<kBlockM>, cute::Int<kHeadDim>>{}));
  using SmemLayoutK = decltype(cute::tile_to_shape(
      SmemLayoutAtom{}, cute::Shape<cute::Int<kBlockN>, cute::Int<kHeadDim>>{}));
  // The value tile is the key tile read in place, token index as the reduction
  // mode: element (c, j) is key column c of token j, c < kHeadDimV.
  using SmemLayoutV = decltype(cute::composition(
      SmemLayoutK{}, cute::make_layout(cute::Shape<cute::Int<kHeadDimV>, cute::Int<kBlockN>>{},
                                       cute::GenRowMajor{})));
  // Staging tile of a finished output in T, same slab layout.
  using SmemLayoutO = decltype(cute::tile_to_shape(
      SmemLayoutAtom{}, cute::Shape<cute::Int<kBlockM>, cute::Int<kHeadDimV>>{}));

  static constexpr int kTileQ = cute::cosize_v<SmemLayoutQ>;
  static constexpr int kTileK = cute::cosize_v<SmemLayoutK>;
  static constexpr int kTileO = cute::cosize_v<SmemLayoutO>;
  // Probabilities in the accumulator-fragment order: [8 column groups][128
  // threads][4 values], so a consumer thread reads its own fragment positions.
  static constexpr int kTileP = kBlockM * kBlockN;
  static constexpr int kRowPairs = kNThreadsPerWarpgroup;  // two rows per thread
};

// The one configuration the kernels serve, for queries of type Element: heads
// of 576 channels whose first 512 are the values, blocks of 64 folded query
// rows and 64 key tokens, two warpgroups.
template <typename Element>
using Mla_kernel_traits = Quill_fwd_kernel_traits_mla<576, 64, 64, 8, Element, 512>;

// The attention kernel's dynamic shared memory. The epilogue view overlays
// the query tile and the start of key buffer 0, which the main loop of a
// piece no longer reads once it has ended.
template <typename Kernel_traits>
struct SharedStorageMLA {
  using Element = typename Kernel_traits::Element;
  union {
    struct {
      cute::array_aligned<Element, Kernel_traits::kTileQ, 1024> smem_q;
      cute::array_aligned<Element, 2 * Kernel_traits::kTileK, 1024> smem_k;  // double buffer
      cute::array_aligned<Element, Kernel_traits::kTileP, 16> smem_p;
      cute::array_aligned<float, 2 * Kernel_traits::kRowPairs, 16> smem_scale;
    };
    struct {
      cute::array_aligned<float, 2 * Kernel_traits::kRowPairs, 16> smem_row_max;
      cute::array_aligned<float, 2 * Kernel_traits::kRowPairs, 16> smem_row_sum;
      union {
        cute::array_aligned<Element, Kernel_traits::kTileO, 1024> smem_o;  // whole piece
        cute::array_aligned<float, Kernel_traits::kBlockM * Kernel_traits::kHeadDimV, 1024>
            smem_o_accum;  // partial piece
      };
    };
  };
};

}  // namespace quill
