// Transaction barriers (mbarrier) on the emulated device.
//
// A barrier is the 8-byte word the kernel declares in shared memory (8-byte
// aligned); the emulator keeps its state beside the block and writes a
// digest of it into the word, so that a kernel that overwrites a live
// barrier with ordinary stores is caught at the barrier's next use.
//
// Phases: init sets the arrival count n (1 to 2^20 - 1), phase 0, n arrivals
// pending and a transaction count of 0. An arrival lowers the pending
// arrivals by one; expect_tx raises the transaction count; each bulk copy
// that names the barrier lowers it by the bytes it delivers. The phase
// completes when both are 0: the barrier moves to the next phase and n
// arrivals are pending again. A wait on parity p returns once the phase of
// that parity has completed: at phase k, parity (k - 1) & 1 has, parity
// k & 1 has not. The transaction count may dip below 0 while arrivals are
// still pending (a copy that lands before its expect_tx), as on hardware.
//
// Bulk copies land as late as they may: when a thread waits on their
// barrier for a phase that has not completed. Until then their destination keeps what it held (the
// poison if nothing wrote it), so a read that is not ordered after the completed phase sees stale
// data, and the race detector reports it.
//
// try_wait suspends the thread until the phase completes (hardware may
// return false first; a kernel loops on it either way). test_wait never
// suspends: a false result lets the other threads run before it returns.
// A wait that can never complete ends in the deadlock report, which names
// the barrier, its phase, and the arrivals and bytes still pending.
//
// Device faults: a barrier address outside the block's shared memory or not
// 8-byte aligned; an arrival count outside 1 .. 2^20 - 1; any use of a word
// that holds no initialised barrier (never initialised, invalidated, or
// overwritten by ordinary stores); arrivals beyond the count of a phase
// still waiting for bytes; bytes delivered beyond those expected once every
// arrival is in; a phase that completes while a bulk copy naming it is still
// in flight (its bytes were never expected); a transaction count outside
// +-(2^20 - 1); re-initialising or invalidating a barrier while a copy
// naming it is in flight or a thread waits on it; a block that ends with
// copies in flight; a thread polling a phase with test_wait that no other
// thread can complete.
//
// With the race checks on, initialisation is a generic write of the word and
// every other operation a read of it: a use that no barrier orders after
// the initialisation is reported as a race. An arrival releases the
// caller's accesses into the phase, a completed wait acquires them (and the
// bytes the copies delivered); a bulk copy needs the initialisation fenced
// for the async proxy (mbarrier_init_fence or fence.proxy.async) by the
// initialising thread before a barrier that orders it before the copy.
#pragma once

#include <cstdint>

namespace quill_emu {

inline constexpr std::uint32_t kMaxBarrierArrivals = (1u << 20) - 1;
inline constexpr std::int64_t kMaxTransactionBytes = (1 << 20) - 1;

void mbarrier_init(std::uint64_t* barrier, int arrival_count);
// fence.mbarrier_init.release.cluster; in a block of its own, the same as
// fence.proxy.async for the initialisations it covers.
void mbarrier_init_fence();
void mbarrier_arrive(std::uint64_t* barrier);
void mbarrier_arrive_expect_tx(std::uint64_t* barrier, std::uint32_t bytes);
void mbarrier_expect_tx(std::uint64_t* barrier, std::uint32_t bytes);
bool mbarrier_try_wait(std::uint64_t* barrier, std::uint32_t parity);
bool mbarrier_test_wait(std::uint64_t* barrier, std::uint32_t parity);
void mbarrier_invalidate(std::uint64_t* barrier);

}  // namespace quill_emu
