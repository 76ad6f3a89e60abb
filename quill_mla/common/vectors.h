// The 16-byte vectors in which the kernels move queries, key rows, cache
// inputs and schedule rows: what a pointer or a stride must be a whole number
// of, for the launchers' checks and the entry points' alike.
#pragma once

#include <cstdint>

inline constexpr int64_t kVectorBytes = 16;

inline bool is_16_byte_multiple(int64_t bytes) { return bytes % kVectorBytes == 0; }

inline bool is_16_byte_aligned(const void* pointer) {
  return is_16_byte_multiple(static_cast<int64_t>(reinterpret_cast<uintptr_t>(pointer)));
}
