// Device-side names for kernel code on the emulated device: function space
// qualifiers, the built-in index variables, barriers, warp shuffles and shared
// memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "quill_emu/device_math.h"
#include "quill_emu/execution.h"
#include "quill_platform/runtime.h"

// The function-space qualifiers (__global__, __device__, ...) are empty on
// the host, from the toolkit's header; launch bounds are a compiler hint only.
#ifndef __launch_bounds__
#define __launch_bounds__(...)
#endif
// A kernel parameter that device code may take the address of (a tensor map
// named by a tensor copy): every parameter is one on the emulated device.
#undef __grid_constant__
#define __grid_constant__

#define threadIdx (::quill_emu::this_thread().thread_idx)
#define blockIdx (::quill_emu::this_block().block_idx)
#define blockDim (::quill_emu::this_block().block_dim)
#define gridDim (::quill_emu::this_block().grid_dim)

inline constexpr int warpSize = ::quill_emu::kWarpSize;

inline void __syncthreads() { ::quill_emu::sync_block(); }

inline void __syncwarp(unsigned int mask = 0xffffffffu) {
  ::quill_emu::warp_collective(::quill_emu::Warp_op::sync, mask, 0,
                               ::quill_emu::this_thread().lane);
}

namespace quill_emu::detail {

template <class T>
std::uint64_t to_bits(T value) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8, "shuffle of up to 8 bytes");
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(T));
  return bits;
}

template <class T>
T from_bits(std::uint64_t bits) {
  T value;
  std::memcpy(&value, &bits, sizeof(T));
  return value;
}

template <class T>
T shuffle_from(unsigned int mask, T value, int source_lane) {
  return from_bits<T>(warp_collective(Warp_op::shuffle, mask, to_bits(value), source_lane));
}

}  // namespace quill_emu::detail

// The width rules follow the CUDA programming guide: the warp is cut into
// segments of `width` lanes; a source outside the caller's segment (for up and
// down) or in a later segment (for xor) yields the caller's own value.
template <class T>
T __shfl_sync(unsigned int mask, T var, int src_lane, int width = warpSize) {
  const int lane = ::quill_emu::this_thread().lane;
  const int segment = lane / width * width;
  return ::quill_emu::detail::shuffle_from(mask, var, segment + (src_lane % width + width) % width);
}

template <class T>
T __shfl_xor_sync(unsigned int mask, T var, int lane_mask, int width = warpSize) {
  const int lane = ::quill_emu::this_thread().lane;
  const int source = lane ^ lane_mask;
  const int segment_end = lane / width * width + width;
  return ::quill_emu::detail::shuffle_from(mask, var, source < segment_end ? source : lane);
}

template <class T>
T __shfl_up_sync(unsigned int mask, T var, unsigned int delta, int width = warpSize) {
  const int lane = ::quill_emu::this_thread().lane;
  const int source = lane - static_cast<int>(delta);
  const int segment = lane / width * width;
  return ::quill_emu::detail::shuffle_from(mask, var, source >= segment ? source : lane);
}

template <class T>
T __shfl_down_sync(unsigned int mask, T var, unsigned int delta, int width = warpSize) {
  const int lane = ::quill_emu::this_thread().lane;
  const int source = lane + static_cast<int>(delta);
  const int segment_end = lane / width * width + width;
  return ::quill_emu::detail::shuffle_from(mask, var, source < segment_end ? source : lane);
}

namespace quill_platform {

// The block's static shared instance of T (one per T and Tag). On hardware
// this is a __shared__ variable of the function.
template <class T, class Tag = T>
inline T& block_shared() {
  static_assert(std::is_trivially_default_constructible_v<T>, "shared memory is not constructed");
  static const char key = 0;
  return *static_cast<T*>(::quill_emu::static_shared_storage(&key, sizeof(T), alignof(T)));
}

// Whether `predicate` holds on any lane of the calling warp, which must be
// whole and converged: a butterfly of full-warp shuffles, so a lane that
// is missing shows as a collective that cannot complete.
inline bool warp_any(bool predicate) {
  int any = predicate ? 1 : 0;
  for (int lane_mask = warpSize / 2; lane_mask >= 1; lane_mask /= 2) {
    any |= __shfl_xor_sync(0xffffffffu, any, lane_mask);
  }
  return any != 0;
}

// The block's dynamic shared memory (extern __shared__ on hardware), aligned
// to 1024 bytes.
template <class T>
inline T* dynamic_shared_memory() {
  return static_cast<T*>(::quill_emu::dynamic_shared_base());
}

}  // namespace quill_platform
