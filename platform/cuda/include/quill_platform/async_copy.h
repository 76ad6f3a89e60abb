// Asynchronous global-to-shared copies (cp.async) of kernel code on Hopper:
// CuTe's atoms for 16-byte copies that bypass L1 (cp.async.cg), plain and
// zero-filling, and the group commit and wait.
#pragma once

#include <cute/arch/copy_sm80.hpp>
#include <cute/atom/copy_traits_sm80.hpp>

namespace quill_platform {

using Cp_async_16 = cute::SM80_CP_ASYNC_CACHEGLOBAL<cute::uint128_t>;
// The same with a predicate (the atom's `with(pred)`): false reads nothing and
// writes 16 zero bytes.
using Cp_async_16_zfill = cute::SM80_CP_ASYNC_CACHEGLOBAL_ZFILL<cute::uint128_t>;

// cp.async.commit_group: the calling thread's copies issued so far form a group.
__device__ __forceinline__ void cp_async_fence() { cute::cp_async_fence(); }

// cp.async.wait_group N: at most the N newest groups of the calling thread
// are still in flight.
template <int N>
__device__ __forceinline__ void cp_async_wait() {
  cute::cp_async_wait<N>();
}

// cp.async.wait_all: every copy of the calling thread has landed.
__device__ __forceinline__ void cp_async_wait_all() { cute::cp_async_wait<0>(); }

}  // namespace quill_platform
