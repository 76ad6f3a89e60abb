// Device-side names for kernel code: on the CUDA build these are the
// compiler's own built-ins; this header adds the shared-memory accessors.
#pragma once

#include <cuda_runtime.h>

#include <cstdio>
#include <type_traits>

#include "quill_platform/runtime.h"

namespace quill_platform {

// The block's static shared instance of T (one per T and Tag).
template <class T, class Tag = T>
__device__ __forceinline__ T& block_shared() {
  static_assert(std::is_trivially_default_constructible<T>::value,
                "shared memory is not constructed");
  __shared__ T storage;
  return storage;
}

// Whether `predicate` holds on any lane of the calling warp, which must be
// whole and converged (one VOTE.ANY).
__device__ __forceinline__ bool warp_any(bool predicate) {
  return __any_sync(0xffffffffu, predicate) != 0;
}

// The block's dynamic shared memory, aligned to 1024 bytes as 128-byte
// swizzled operand tiles require.
template <class T>
__device__ __forceinline__ T* dynamic_shared_memory() {
  extern __shared__ __align__(1024) unsigned char quill_dynamic_smem[];
  return reinterpret_cast<T*>(quill_dynamic_smem);
}

}  // namespace quill_platform
