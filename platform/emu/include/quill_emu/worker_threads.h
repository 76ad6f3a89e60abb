// The OS threads that run the blocks of a grid: each takes one block at a
// time until the grid is done. Their number bounds the launch's parallelism,
// not its results: blocks are independent and each runs whole on one thread.
#pragma once

namespace quill_emu {

// CPUs this process may run on (its affinity mask, as set by taskset or a
// container's cpuset), at least 1. The machine may have more.
unsigned available_cpu_count();

// Takes effect for later launches; 0 restores the default,
// available_cpu_count() when the first launch (or this call) ran.
void set_worker_thread_count(unsigned count);
unsigned worker_thread_count();

}  // namespace quill_emu
