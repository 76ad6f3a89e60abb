// The check of every access the emulated device makes to global memory.
#pragma once

#include <cstddef>

namespace quill_emu::detail {

// Called by device code (and the emulator's units on its behalf) for an
// access of `bytes` bytes at `address`. Raises cudaErrorMisalignedAddress when
// the address is not aligned to the access's width, cudaErrorIllegalAddress
// when the bytes are not all inside device memory (quill_emu/global_memory.h).
void on_global_access(const void* address, std::size_t bytes, bool write);

}  // namespace quill_emu::detail
