// Transaction barriers (mbarrier) of kernel code on Hopper: a 64-bit object
// in shared memory that completes a phase once its expected arrivals have
// arrived and the bytes announced with expect_tx have been delivered by the
// asynchronous copies that name it. CUTLASS's ClusterBarrier and
// ClusterTransactionBarrier issue the instructions; these wrappers give them
// the names both builds share. Semantics and the misuses the emulated device
// reports: quill_emu/transaction_barrier.h.
#pragma once

#include <cutlass/arch/barrier.h>

#include <cstdint>

namespace quill_platform {

using Transaction_barrier = std::uint64_t;

// mbarrier.init.shared::cta.b64: phase 0, `arrival_count` arrivals pending.
__device__ __forceinline__ void mbarrier_init(Transaction_barrier* barrier, int arrival_count) {
  cutlass::arch::ClusterBarrier::init(barrier, static_cast<std::uint32_t>(arrival_count));
}

// fence.mbarrier_init.release.cluster: the calling thread's initialisations
// become visible to the async proxy (the copies that complete on them) once a
// barrier publishes them.
__device__ __forceinline__ void mbarrier_init_fence() { cutlass::arch::fence_barrier_init(); }

// mbarrier.arrive.shared::cta.b64
__device__ __forceinline__ void mbarrier_arrive(Transaction_barrier* barrier) {
  cutlass::arch::ClusterBarrier::arrive(barrier);
}

// mbarrier.arrive.expect_tx: the phase also waits for `bytes` more bytes.
__device__ __forceinline__ void mbarrier_arrive_expect_tx(Transaction_barrier* barrier,
                                                          std::uint32_t bytes) {
  cutlass::arch::ClusterTransactionBarrier::arrive_and_expect_tx(barrier, bytes);
}

// mbarrier.expect_tx: `bytes` more bytes, without an arrival.
__device__ __forceinline__ void mbarrier_expect_tx(Transaction_barrier* barrier,
                                                   std::uint32_t bytes) {
  cutlass::arch::ClusterTransactionBarrier::expect_transaction(barrier, bytes);
}

// mbarrier.try_wait.parity: whether the phase of parity `parity` has
// completed; may suspend the thread for a while first.
__device__ __forceinline__ bool mbarrier_try_wait(Transaction_barrier* barrier,
                                                  std::uint32_t parity) {
  return cutlass::arch::ClusterBarrier::try_wait(barrier, parity);
}

// mbarrier.test_wait.parity: the same without suspending.
__device__ __forceinline__ bool mbarrier_test_wait(Transaction_barrier* barrier,
                                                   std::uint32_t parity) {
  return cutlass::arch::ClusterBarrier::test_wait(barrier, parity, 1u);
}

// try_wait until the phase of parity `parity` has completed.
__device__ __forceinline__ void mbarrier_wait(Transaction_barrier* barrier, std::uint32_t parity) {
  cutlass::arch::ClusterBarrier::wait(barrier, parity);
}

// mbarrier.inval.shared::cta.b64: before the memory holds anything else.
__device__ __forceinline__ void mbarrier_invalidate(Transaction_barrier* barrier) {
  cutlass::arch::ClusterBarrier::invalidate(barrier);
}

}  // namespace quill_platform
