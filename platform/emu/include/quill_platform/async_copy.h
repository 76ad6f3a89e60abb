// Asynchronous global-to-shared copies for kernel code: CuTe copy atoms for
// 16-byte cp.async.cg, plain and zero-filling, and the group commit and wait. Semantics and the
// misuses the emulator reports: quill_emu/async_copy.h.
#pragma once

#include <cute/arch/copy_sm80.hpp>
#include <cute/atom/copy_traits_sm80.hpp>
#include <cute/numeric/int.hpp>

#include "quill_emu/async_copy.h"

namespace quill_platform {

// The host's SM80_CP_ASYNC_CACHEGLOBAL<uint128_t>: the same registers, so
// that CuTe's copy_unpack hands it one 16-byte source and destination each.
struct Cp_async_16 {
  using SRegisters = cute::uint128_t[1];
  using DRegisters = cute::uint128_t[1];

  static void copy(cute::uint128_t const& gmem_src, cute::uint128_t& smem_dst) {
    ::quill_emu::cp_async_16(&gmem_src, &smem_dst);
  }
};

// The host's SM80_CP_ASYNC_CACHEGLOBAL_ZFILL<uint128_t>: with `pred` false the
// copy reads nothing and lands 16 zero bytes, so a tile's rows past the end
// of the data need no separate clearing.
struct Cp_async_16_zfill {
  using SRegisters = cute::uint128_t[1];
  using DRegisters = cute::uint128_t[1];

  static void copy(cute::uint128_t const& gmem_src, cute::uint128_t& smem_dst, bool pred) {
    ::quill_emu::cp_async_16_zfill(&gmem_src, &smem_dst, pred);
  }
};

// cp.async.commit_group
inline void cp_async_fence() { ::quill_emu::cp_async_commit_group(); }

// cp.async.wait_group N; N = 0 is cp.async.wait_all, as in CuTe, and so also
// waits for copies not yet committed.
template <int N>
inline void cp_async_wait() {
  static_assert(N >= 0, "wait_group takes a count of groups");
  if constexpr (N == 0) {
    ::quill_emu::cp_async_wait_all();
  } else {
    ::quill_emu::cp_async_wait_group(N);
  }
}

inline void cp_async_wait_all() { ::quill_emu::cp_async_wait_all(); }

}  // namespace quill_platform

namespace cute {

// The real atom's thread and value layouts, so that make_tiled_copy,
// partitioning and cute::copy work unchanged.
template <>
struct Copy_Traits<quill_platform::Cp_async_16>
    : Copy_Traits<SM80_CP_ASYNC_CACHEGLOBAL<uint128_t>> {};

// CuTe's zfill traits call their own instruction from copy_unpack, so this
// one repeats them around the emulated instruction: the same layouts, the
// predicate carried by the traits and set with `with(pred)`.
template <>
struct Copy_Traits<quill_platform::Cp_async_16_zfill> {
  using Hardware = Copy_Traits<SM80_CP_ASYNC_CACHEGLOBAL_ZFILL<uint128_t>>;
  using ThrID = Hardware::ThrID;
  using SrcLayout = Hardware::SrcLayout;
  using DstLayout = Hardware::DstLayout;
  using RefLayout = Hardware::RefLayout;

  bool pred = true;  // true: copy; false: fill with zeros

  constexpr Copy_Traits with(bool value) const { return {value}; }

  template <class TS, class SLayout, class TD, class DLayout>
  friend constexpr void copy_unpack(Copy_Traits const& traits, Tensor<TS, SLayout> const& src,
                                    Tensor<TD, DLayout>& dst) {
    static_assert(is_gmem<TS>::value, "Expected gmem source for cp.async.");
    static_assert(is_smem<TD>::value, "Expected smem destination for cp.async.");
    Tensor rS = recast<uint128_t>(src);
    Tensor rD = recast<uint128_t>(dst);
    CUTE_STATIC_ASSERT_V(size(rS) == Int<1>{}, "the source must vectorize into one register");
    CUTE_STATIC_ASSERT_V(size(rD) == Int<1>{}, "the destination must vectorize into one register");
    quill_platform::Cp_async_16_zfill::copy(rS[0], rD[0], traits.pred);
  }
};

}  // namespace cute
