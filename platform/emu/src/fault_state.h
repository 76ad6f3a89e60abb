// How a device fault reaches the block and grid runners.
#pragma once

namespace quill_emu::detail {

// Thrown when a fault is raised on a block's scheduler side (a deadlock, a
// check when a thread exits or the block ends) rather than on a device
// thread; the grid runner catches it after the block's threads are unwound.
struct Block_fault {};

// True while the device holds a sticky error: running blocks stop at their
// next switch, no further block starts and launches run nothing.
bool fault_pending();

// Ends the calling device thread's block (scheduler.cpp): a device thread
// switches to its scheduler for good, which unwinds every thread of the
// block; on the scheduler's side it throws Block_fault.
[[noreturn]] void abandon_current_block();

}  // namespace quill_emu::detail
