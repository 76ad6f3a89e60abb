// Global-memory accesses of device code that the emulator sees: the kernels'
// own loads and stores (through the access instrumentation) and the sources of
// the asynchronous units.
#pragma once

#include <cstddef>

namespace quill_emu::detail {

// Checks a device thread's access of `bytes` bytes at `address` outside its
// block's shared memory, its stack and the launch's parameters. Raises
// cudaErrorMisalignedAddress when the address is not aligned to the access's
// width, cudaErrorIllegalAddress when the bytes are not all inside the device
// memory of the launch (quill_emu/global_memory.h).
void on_global_access(const void* address, std::size_t bytes, bool write);

}  // namespace quill_emu::detail
