// Global-memory accesses of device code that the emulator sees: the kernels'
// own loads and stores (through the access instrumentation) and the sources of
// the asynchronous units.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quill_emu::detail {

struct Memory_table;
struct Memory_range;

// What a worker thread knows of the launch it runs blocks of: the launch's
// table and the range of its last access, valid only within the launch that
// found it. One record per worker, so that an access reaches all of it
// through one pointer.
struct Worker_memory {
  const Memory_table* table;
  std::uint64_t generation;  // the launch's; 0 between launches
  const Memory_range* last_hit;
  std::uint64_t last_generation;
};
Worker_memory& this_worker_memory();

// Checks a device thread's access of `bytes` bytes at `address` outside its
// block's shared memory, its stack and the launch's parameters. Raises
// cudaErrorMisalignedAddress when the address is not aligned to the access's
// width, cudaErrorIllegalAddress when the bytes are not all inside the device
// memory of the launch (quill_emu/global_memory.h).
void on_global_access(const void* address, std::size_t bytes, bool write);
// The same for the calling worker's `memory` (this_worker_memory()).
void on_global_access(Worker_memory& memory, const void* address, std::size_t bytes, bool write);
// The same for an access of an asynchronous unit, which the report names
// (for example "cp.async.bulk of 1152 bytes"), without the width alignment
// rule: the unit checks its own.
void on_global_access(const void* address, std::size_t bytes, bool write, const char* operation);

}  // namespace quill_emu::detail
