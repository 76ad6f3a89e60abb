// The key tiles of the attention kernel's pipeline stages as the MMAs read
// them: a stage's key tile, a warpgroup's half of its value columns, and an
// MMA operand's descriptors over both stages.
#pragma once

#include <cute/tensor.hpp>

#include "quill_platform/device.h"

namespace quill {

// The shared key tile of pipeline stage `stage` (Key_tile_state::stage).
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ auto key_tile(SharedStorage& storage, int stage) {
  return cute::make_tensor(
      cute::make_smem_ptr(storage.smem_k.data() + stage * Kernel_traits::kTileK),
      typename Kernel_traits::SmemLayoutK{});
}

// Warpgroup `warpgroup`'s half of the value columns of stage `stage`'s key
// tile, read in place.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ auto value_half(SharedStorage& storage, int stage, int warpgroup) {
  constexpr int kHalfV = Kernel_traits::kHeadDimV / 2;
  auto sV =
      cute::make_tensor(cute::make_smem_ptr(storage.smem_k.data() + stage * Kernel_traits::kTileK),
                        typename Kernel_traits::SmemLayoutV{});
  return cute::local_tile(sV, cute::Shape<cute::Int<kHalfV>, cute::Int<Kernel_traits::kBlockN>>{},
                          cute::make_coord(warpgroup, cute::_0{}));
}

// An MMA operand's descriptors over both stages of the key tiles, formed
// once per piece: picking a block's is one select, not the address
// arithmetic of a descriptor at the head of every block.
template <typename Fragment>
struct Stage_operands {
  Fragment stage0;
  Fragment stage1;

  __device__ __forceinline__ auto of(int stage) const {
    return cute::make_tensor(stage == 0 ? stage0.data() : stage1.data(), stage0.layout());
  }
};

template <typename Fragment>
__device__ __forceinline__ Stage_operands<Fragment> stage_operands(const Fragment& stage0,
                                                                   const Fragment& stage1) {
  return {stage0, stage1};
}

}  // namespace quill
