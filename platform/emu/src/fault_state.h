// How a device fault reaches the block and grid runners.
#pragma once

#include <string>

#include "quill_emu/runtime_types.h"

namespace quill_emu::detail {

// Thrown by device_fault once the fault is recorded. On a device thread it
// unwinds the thread to its entry, which ends it; on the block's scheduler
// side (a deadlock, a check when a thread exits or the block ends) the block
// runner catches it, and the grid runner after the block's threads are gone.
struct Block_fault {};

// Thrown where a worker thread cannot get the memory to run a block (`what`
// names it); the grid runner makes it the launch's fault.
struct Out_of_memory {
  const char* what;
};

// Records a fault as device_fault does, for callers that go on themselves
// (the first fault is kept, later ones are dropped).
void record_device_fault(cudaError_t error, std::string report);

// True while the device holds a sticky error: running blocks stop at their
// next switch, no further block starts and launches run nothing.
bool fault_pending();

// For a fault caught where the exception cannot go on: inside the access
// instrumentation's hooks, whose calls the compiler takes for calls that never
// throw. The calling device thread switches to its scheduler for good and its
// stack is dropped without unwinding the kernel's frames (device code has no
// destructors worth running; the emulator's own frames below the hook are
// unwound already).
[[noreturn]] void end_thread_in_hook();

}  // namespace quill_emu::detail
