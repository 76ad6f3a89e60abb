// stmatrix (sm_90's warp-collective 8x8 matrix store) as CuTe copy atoms on
// the emulated device. The operations carry the register signatures of CuTe's
// SM90 STSM atoms and their Copy_Traits inherit the real atoms' layouts, so
// make_tiled_copy, retile and cute::copy partition exactly as on hardware; only
// the store itself is the emulator's.
#pragma once

#include <cstdint>
#include <cute/atom/copy_traits_sm90.hpp>

#include "quill_emu/stmatrix.h"

namespace quill_platform {

// stmatrix.sync.aligned.m8n8.x1.shared.b16
struct SM90_U32x1_STSM_N {
  using SRegisters = std::uint32_t[1];
  using DRegisters = cute::uint128_t[1];
  // The warp stores one 8x8 matrix of 16-bit elements: 128 bytes, 4 from each of 32 threads, hence
  // one 32-bit register. smem_dst serves only for its address; its type is one 16-byte row of the
  // matrix.
  static void copy(std::uint32_t const& src, cute::uint128_t& smem_dst) {
    const std::uint32_t registers[] = {src};
    // The first argument is the number of matrices and must equal the length of `registers`; the
    // second selects the transposed store.
    quill_emu::store_matrices(1, false, &smem_dst, registers);
  }
};

// stmatrix.sync.aligned.m8n8.x2.shared.b16
struct SM90_U32x2_STSM_N {
  using SRegisters = std::uint32_t[2];
  using DRegisters = cute::uint128_t[1];
  static void copy(std::uint32_t const& src0, std::uint32_t const& src1,
                   cute::uint128_t& smem_dst) {
    // Register i belongs to matrix i, so the order of the sources decides which matrix each one
    // feeds.
    const std::uint32_t registers[] = {src0, src1};
    quill_emu::store_matrices(2, false, &smem_dst, registers);
  }
};

// stmatrix.sync.aligned.m8n8.x4.shared.b16
struct SM90_U32x4_STSM_N {
  using SRegisters = std::uint32_t[4];
  using DRegisters = cute::uint128_t[1];
  // Four matrices in one operation, 4 x 128 = 512 bytes for the warp and 16 for each thread.
  static void copy(std::uint32_t const& src0, std::uint32_t const& src1, std::uint32_t const& src2,
                   std::uint32_t const& src3, cute::uint128_t& smem_dst) {
    const std::uint32_t registers[] = {src0, src1, src2, src3};
    quill_emu::store_matrices(4, false, &smem_dst, registers);
  }
};

// stmatrix.sync.aligned.m8n8.x1.trans.shared.b16
struct SM90_U16x2_STSM_T {
  using SRegisters = std::uint32_t[1];
  using DRegisters = cute::uint128_t[1];
  static void copy(std::uint32_t const& src, cute::uint128_t& smem_dst) {
    const std::uint32_t registers[] = {src};
    // The flag `true` is the one difference from the plain x1 store. It has to agree with the
    // transposed layout that Copy_Traits inherits below, because the partitioning follows the
    // traits and the store follows the flag.
    quill_emu::store_matrices(1, true, &smem_dst, registers);
  }
};

// stmatrix.sync.aligned.m8n8.x2.trans.shared.b16
struct SM90_U16x4_STSM_T {
  using SRegisters = std::uint32_t[2];
  using DRegisters = cute::uint128_t[1];
  static void copy(std::uint32_t const& src0, std::uint32_t const& src1,
                   cute::uint128_t& smem_dst) {
    const std::uint32_t registers[] = {src0, src1};
    quill_emu::store_matrices(2, true, &smem_dst, registers);
  }
};

// stmatrix.sync.aligned.m8n8.x4.trans.shared.b16
struct SM90_U16x8_STSM_T {
  using SRegisters = std::uint32_t[4];
  using DRegisters = cute::uint128_t[1];
  static void copy(std::uint32_t const& src0, std::uint32_t const& src1, std::uint32_t const& src2,
                   std::uint32_t const& src3, cute::uint128_t& smem_dst) {
    // The values are copied into a local array, so the sources need not be adjacent in the caller.
    const std::uint32_t registers[] = {src0, src1, src2, src3};
    quill_emu::store_matrices(4, true, &smem_dst, registers);
  }
};

}  // namespace quill_platform

namespace cute {

// Inside namespace cute the unqualified name in the base is CuTe's own atom, so the specialization
// does not inherit from itself.
template <>
struct Copy_Traits<quill_platform::SM90_U32x1_STSM_N> : Copy_Traits<SM90_U32x1_STSM_N> {};
template <>
struct Copy_Traits<quill_platform::SM90_U32x2_STSM_N> : Copy_Traits<SM90_U32x2_STSM_N> {};
template <>
struct Copy_Traits<quill_platform::SM90_U32x4_STSM_N> : Copy_Traits<SM90_U32x4_STSM_N> {};
// Transposed atoms must inherit transposed traits. The plain x1 atom has the same register count,
// so a mix-up would compile and misplace elements.
template <>
struct Copy_Traits<quill_platform::SM90_U16x2_STSM_T> : Copy_Traits<SM90_U16x2_STSM_T> {};
template <>
struct Copy_Traits<quill_platform::SM90_U16x4_STSM_T> : Copy_Traits<SM90_U16x4_STSM_T> {};
template <>
struct Copy_Traits<quill_platform::SM90_U16x8_STSM_T> : Copy_Traits<SM90_U16x8_STSM_T> {};

}  // namespace cute
