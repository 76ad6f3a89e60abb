// The OS threads that run the blocks of a grid: each takes one block at a
// time until the grid is done. Their number bounds the launch's parallelism,
// not its results: blocks are independent and each runs whole on one thread.
#pragma once

namespace quill_emu {

// CPUs this process may run on (its affinity mask, as set by taskset or a
// container's cpuset), at least 1. The machine may have more.
unsigned available_cpu_count();

// The most worker threads this machine can hold, at least
// available_cpu_count(). Each worker keeps one stack with a guard page (two
// memory mappings) for every device thread of the block it runs; the bound
// fits the stacks of blocks of 256 threads (the largest of this library's
// kernels) in half of the process's mapping limit (vm.max_map_count) and
// half of the physical memory, and never exceeds 1024. Larger blocks, or a
// machine short of memory, can still exhaust them: a worker that cannot get
// the memory for a block ends the launch with a sticky
// cudaErrorMemoryAllocation instead of the process.
unsigned max_worker_thread_count();

// Takes effect for later launches; 0 restores the default,
// available_cpu_count() when the first launch (or this call) ran. Returns
// false when the system refused to start that many threads: the pool then
// keeps its previous size.
bool set_worker_thread_count(unsigned count);
unsigned worker_thread_count();

}  // namespace quill_emu
