// Asynchronous global-to-shared copies for kernel code: a CuTe copy atom for
// 16-byte cp.async.cg and the group commit and wait. Semantics and the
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

}  // namespace cute
