// Shared-memory accesses in the shared state space: the copy-out of staged
// tiles, a CuTe copy atom that reads 16 bytes of shared memory (ld.shared.v4
// on the hardware) and stores them to global memory, and the 16-byte store
// (st.shared.v4) of a tile that a converting load writes.
#pragma once

#include <cute/arch/copy.hpp>
#include <cute/atom/copy_traits.hpp>
#include <cute/numeric/int.hpp>

#include "quill_emu/faults.h"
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

// A shared-space store outside the block's window, or misaligned, is a device
// fault, as on the hardware.
inline void store_shared_16(void* smem_dst, uint4 value) {
  const std::size_t offset = __cvta_generic_to_shared(smem_dst);
  if (offset % 16 != 0) {
    ::quill_emu::device_fault(cudaErrorMisalignedAddress,
                              "st.shared.v4 at shared offset %zu, not 16-byte aligned", offset);
  }
  *static_cast<uint4*>(smem_dst) = value;
}

}  // namespace quill_platform

namespace cute {

template <>
struct Copy_Traits<quill_platform::Shared_load_16> : Copy_Traits<UniversalCopy<uint128_t>> {};

}  // namespace cute
