// Named barriers of kernel code on Hopper: bar.sync and bar.arrive on the
// hardware barrier `barrier_id` (0..15; 0 is __syncthreads' barrier) for
// `thread_count` threads, a multiple of 32.
//
// Inline PTX rather than cutlass::arch::NamedBarrier::sync/arrive: those add
// CUTLASS's reserved-barrier count to the id, and the kernels name hardware
// barriers, as the emulated device does. The memory clobber keeps the
// compiler from moving shared-memory accesses across the barrier.
#pragma once

namespace quill_platform {

__device__ __forceinline__ void named_barrier_sync(int thread_count, int barrier_id) {
  asm volatile("bar.sync %0, %1;" : : "r"(barrier_id), "r"(thread_count) : "memory");
}

__device__ __forceinline__ void named_barrier_arrive(int thread_count, int barrier_id) {
  asm volatile("bar.arrive %0, %1;" : : "r"(barrier_id), "r"(thread_count) : "memory");
}

}  // namespace quill_platform
