// How a device fault reaches the block and grid runners.
#pragma once

namespace quill_emu::detail {

// Thrown by device_fault once the fault is recorded. On a device thread it
// unwinds the thread to its entry, which ends it; on the block's scheduler
// side (a deadlock, a check when a thread exits or the block ends) the block
// runner catches it, and the grid runner after the block's threads are gone.
struct Block_fault {};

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
