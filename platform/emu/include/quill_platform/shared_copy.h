// Copy-out of staged tiles: a CuTe copy atom that reads 16 bytes of shared
// memory (ld.shared.v4 on the hardware) and stores them to global memory.
#pragma once

#include <cute/arch/copy.hpp>
#include <cute/atom/copy_traits.hpp>
#include <cute/numeric/int.hpp>

#include "quill_emu/shared_address.h"

namespace quill_platform {

struct Shared_load_16 {
  using SRegisters = cute::uint128_t[1];
  using DRegisters = cute::uint128_t[1];

  static void copy(cute::uint128_t const& smem_src, cute::uint128_t& gmem_dst) {
    // A shared-space load of an address outside the block's window is a
    // device fault, as on the hardware.
    (void)__cvta_generic_to_shared(&smem_src);
    gmem_dst = smem_src;
  }
};

}  // namespace quill_platform

namespace cute {

template <>
struct Copy_Traits<quill_platform::Shared_load_16> : Copy_Traits<UniversalCopy<uint128_t>> {};

}  // namespace cute
