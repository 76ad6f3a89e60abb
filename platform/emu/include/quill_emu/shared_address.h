// Shared state-space addresses on the emulated device. Force-included into
// every emulated translation unit, ahead of CuTe, which converts generic
// pointers with __cvta_generic_to_shared when this is activated (matrix
// descriptors, stmatrix and cp.async destinations).
#pragma once

#include <cstddef>
#include <cstdint>

#define CUTE_CVTA_GENERIC_TO_SHARED_ACTIVATED 1

namespace quill_emu {
std::uint32_t shared_window_offset(const void* pointer);
}  // namespace quill_emu

// The offset of `pointer` in the running block's shared-memory window; a
// pointer outside the window is a device fault.
inline std::size_t __cvta_generic_to_shared(const void* pointer) {
  return quill_emu::shared_window_offset(pointer);
}
