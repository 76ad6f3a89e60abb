// Device faults of the emulated device. A fault ends the block that commits
// it and the grid it belongs to, and the device keeps it as a sticky error,
// as a GPU context does after an illegal access: synchronising calls return
// it and launches run nothing until the device is reset. The process goes on.
#pragma once

#include <string>

#include "quill_emu/runtime_types.h"

namespace quill_emu {

struct Device_error {
  cudaError_t error = cudaSuccess;
  std::string report;  // what the first fault of the launch was, and where
};

// Records the fault (the first one of a launch wins; later ones are dropped),
// unwinds every thread of the calling thread's block and lets no further
// block of the grid run. Called by a device thread or by the scheduler of its
// block; never returns.
[[noreturn]] void device_fault(cudaError_t error, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The sticky error, cudaSuccess with an empty report while the device is
// healthy.
Device_error device_error();

// Clears the sticky error (cudaDeviceReset does the same): the next launch
// runs again.
void reset_device();

}  // namespace quill_emu
