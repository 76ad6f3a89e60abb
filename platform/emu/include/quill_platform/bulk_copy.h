// Bulk asynchronous copies for kernel code. Semantics and the misuses the
// emulator reports: quill_emu/bulk_copy.h.
#pragma once

#include <cstdint>

#include "quill_emu/bulk_copy.h"
#include "quill_platform/tensor_map.h"
#include "quill_platform/transaction_barrier.h"

namespace quill_platform {

// Hands kernel copy requests to the emulator with the barrier pointer unchanged: a plain copy
// gives a source address and byte count, a tensor copy a map and coordinates instead.
inline void bulk_copy_to_shared(void* shared_destination, const void* global_source,
                                std::uint32_t bytes, Transaction_barrier* barrier) {
  ::quill_emu::bulk_copy_to_shared(shared_destination, global_source, bytes, barrier);
}

template <class... Coordinates>
inline void tensor_copy_to_shared(void* shared_destination, const Tensor_map& map,
                                  Transaction_barrier* barrier, Coordinates... coordinates) {
  constexpr int kRank = sizeof...(Coordinates);
  static_assert(kRank >= 1 && kRank <= 5, "a tensor copy has 1 to 5 coordinates");
  // Braces reject narrowing, so unsigned or 64-bit coordinates compile only through the cast,
  // which drops bits beyond 32. Argument order is kept: coordinates (8, 3) give c = {8, 3} with
  // kRank 2.
  const std::int32_t c[kRank] = {static_cast<std::int32_t>(coordinates)...};
  ::quill_emu::tensor_copy_to_shared(shared_destination, &map, barrier, c, kRank);
}

}  // namespace quill_platform
