// Shared-memory accesses in the shared state space (LDS/STS, not a generic
// access that first has to resolve the address window): the copy-out of
// staged tiles, a CuTe copy atom that reads 16 bytes of shared memory with
// ld.shared.v4 and stores them to global memory, and the 16-byte store of a
// tile that a converting load writes. Pointers into a swizzled tile come back
// from CuTe's swizzle through an integer, which loses the address space the
// compiler would otherwise infer: the address is converted explicitly.
#pragma once

#include <cstdint>
#include <cute/arch/copy.hpp>
#include <cute/arch/util.hpp>
#include <cute/atom/copy_traits.hpp>
#include <cute/numeric/int.hpp>

namespace quill_platform {

struct Shared_load_16 {
  using SRegisters = cute::uint128_t[1];
  using DRegisters = cute::uint128_t[1];

  __device__ __forceinline__ static void copy(cute::uint128_t const& smem_src,
                                              cute::uint128_t& gmem_dst) {
    const std::uint32_t address = cute::cast_smem_ptr_to_uint(&smem_src);
    uint4 value;
    // volatile: ordered after the barrier that publishes the staged tile.
    asm volatile("ld.shared.v4.u32 {%0, %1, %2, %3}, [%4];\n"
                 : "=r"(value.x), "=r"(value.y), "=r"(value.z), "=r"(value.w)
                 : "r"(address));
    *reinterpret_cast<uint4*>(&gmem_dst) = value;
  }
};

// st.shared.v4: 16 bytes to a 16-byte aligned shared-memory address.
__device__ __forceinline__ void store_shared_16(void* smem_dst, uint4 value) {
  const std::uint32_t address = cute::cast_smem_ptr_to_uint(smem_dst);
  asm volatile("st.shared.v4.u32 [%0], {%1, %2, %3, %4};\n"
               :
               : "r"(address), "r"(value.x), "r"(value.y), "r"(value.z), "r"(value.w)
               : "memory");
}

}  // namespace quill_platform

namespace cute {

template <>
struct Copy_Traits<quill_platform::Shared_load_16> : Copy_Traits<UniversalCopy<uint128_t>> {};

}  // namespace cute
