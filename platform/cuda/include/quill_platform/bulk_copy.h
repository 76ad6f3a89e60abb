// Bulk asynchronous copies from global to shared memory on Hopper, issued by
// one thread and completed on a transaction barrier's byte count: the 1-D
// form (a contiguous range) and the tensor form (one box of a tensor map).
// Semantics and the misuses the emulated device reports:
// quill_emu/bulk_copy.h.
#pragma once

#include <cstdint>
#include <cute/arch/copy_sm90_tma.hpp>

#include "quill_platform/tensor_map.h"
#include "quill_platform/transaction_barrier.h"

namespace quill_platform {

// cp.async.bulk.shared::cluster.global.mbarrier::complete_tx::bytes: `bytes`
// (a multiple of 16) from `global_source` to `shared_destination` (both
// 16-byte aligned), delivered to `barrier`'s transaction count.
__device__ __forceinline__ void bulk_copy_to_shared(void* shared_destination,
                                                    const void* global_source, std::uint32_t bytes,
                                                    Transaction_barrier* barrier) {
  cute::SM90_BULK_COPY_G2S::copy(global_source, barrier, shared_destination,
                                 static_cast<std::int32_t>(bytes));
}

// cp.async.bulk.tensor.Nd.shared::cluster.global.tile.mbarrier::complete_tx::bytes:
// the box of `map` whose first element is at `coordinates` (innermost first;
// elements outside the tensor are filled), to `shared_destination` (128-byte
// aligned; 1024 for the 128-byte swizzle to start its pattern), delivered to
// `barrier`'s transaction count. `map` is a __grid_constant__ kernel
// parameter or lives in global memory.
template <class... Coordinates>
__device__ __forceinline__ void tensor_copy_to_shared(void* shared_destination,
                                                      const Tensor_map& map,
                                                      Transaction_barrier* barrier,
                                                      Coordinates... coordinates) {
  constexpr int kRank = sizeof...(Coordinates);
  static_assert(kRank >= 1 && kRank <= 5, "a tensor copy has 1 to 5 coordinates");
  const std::uint64_t descriptor = reinterpret_cast<std::uint64_t>(&map);
  const std::uint32_t destination = cute::cast_smem_ptr_to_uint(shared_destination);
  const std::uint32_t bar = cute::cast_smem_ptr_to_uint(barrier);
  const std::int32_t c[5] = {static_cast<std::int32_t>(coordinates)...};
  if constexpr (kRank == 1) {
    asm volatile(
        "cp.async.bulk.tensor.1d.shared::cluster.global.tile.mbarrier::complete_tx::bytes"
        " [%0], [%1, {%3}], [%2];"
        :
        : "r"(destination), "l"(descriptor), "r"(bar), "r"(c[0])
        : "memory");
  } else if constexpr (kRank == 2) {
    asm volatile(
        "cp.async.bulk.tensor.2d.shared::cluster.global.tile.mbarrier::complete_tx::bytes"
        " [%0], [%1, {%3, %4}], [%2];"
        :
        : "r"(destination), "l"(descriptor), "r"(bar), "r"(c[0]), "r"(c[1])
        : "memory");
  } else if constexpr (kRank == 3) {
    asm volatile(
        "cp.async.bulk.tensor.3d.shared::cluster.global.tile.mbarrier::complete_tx::bytes"
        " [%0], [%1, {%3, %4, %5}], [%2];"
        :
        : "r"(destination), "l"(descriptor), "r"(bar), "r"(c[0]), "r"(c[1]), "r"(c[2])
        : "memory");
  } else if constexpr (kRank == 4) {
    asm volatile(
        "cp.async.bulk.tensor.4d.shared::cluster.global.tile.mbarrier::complete_tx::bytes"
        " [%0], [%1, {%3, %4, %5, %6}], [%2];"
        :
        : "r"(destination), "l"(descriptor), "r"(bar), "r"(c[0]), "r"(c[1]), "r"(c[2]), "r"(c[3])
        : "memory");
  } else {
    asm volatile(
        "cp.async.bulk.tensor.5d.shared::cluster.global.tile.mbarrier::complete_tx::bytes"
        " [%0], [%1, {%3, %4, %5, %6, %7}], [%2];"
        :
        : "r"(destination), "l"(descriptor), "r"(bar), "r"(c[0]), "r"(c[1]), "r"(c[2]), "r"(c[3]),
          "r"(c[4])
        : "memory");
  }
}

}  // namespace quill_platform
