// Transaction barriers (mbarrier) for kernel code. Semantics and the misuses
// the emulator reports: quill_emu/transaction_barrier.h.
#pragma once

#include <cstdint>

#include "quill_emu/transaction_barrier.h"

namespace quill_platform {

using Transaction_barrier = std::uint64_t;

// Each phase of the barrier needs `arrival_count` arrivals, and the count reloads for the next
// phase.
inline void mbarrier_init(Transaction_barrier* barrier, int arrival_count) {
  ::quill_emu::mbarrier_init(barrier, arrival_count);
}
inline void mbarrier_init_fence() { ::quill_emu::mbarrier_init_fence(); }
inline void mbarrier_arrive(Transaction_barrier* barrier) { ::quill_emu::mbarrier_arrive(barrier); }
// Raises the phase's pending byte count and arrives in one step, so the phase cannot complete
// between the two.
inline void mbarrier_arrive_expect_tx(Transaction_barrier* barrier, std::uint32_t bytes) {
  ::quill_emu::mbarrier_arrive_expect_tx(barrier, bytes);
}
// Adds expected bytes without arriving; the caller still owes its arrival.
inline void mbarrier_expect_tx(Transaction_barrier* barrier, std::uint32_t bytes) {
  ::quill_emu::mbarrier_expect_tx(barrier, bytes);
}
inline bool mbarrier_try_wait(Transaction_barrier* barrier, std::uint32_t parity) {
  return ::quill_emu::mbarrier_try_wait(barrier, parity);
}
inline bool mbarrier_test_wait(Transaction_barrier* barrier, std::uint32_t parity) {
  return ::quill_emu::mbarrier_test_wait(barrier, parity);
}
// `parity` is the low bit of the awaited phase's number: successive waits after init pass 0, 1, 0.
inline void mbarrier_wait(Transaction_barrier* barrier, std::uint32_t parity) {
  // A false result only means not yet, so the call is repeated; there is no timeout here.
  while (!::quill_emu::mbarrier_try_wait(barrier, parity)) {
  }
}
inline void mbarrier_invalidate(Transaction_barrier* barrier) {
  ::quill_emu::mbarrier_invalidate(barrier);
}

}  // namespace quill_platform
