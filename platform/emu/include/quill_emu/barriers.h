// Named barriers (bar.sync / bar.arrive) on the emulated device.
//
// Sixteen barriers per block, ids 0..15; barrier 0 is also the one that
// __syncthreads uses, with the block's thread count. A barrier counts threads
// warp by warp, as the hardware does: a warp counts 32 threads once every lane
// of it that has not exited has executed the same barrier instruction (same
// id, count and kind). The barrier completes when `thread_count` threads have
// been counted, wakes the waiting threads and is ready for reuse at once.
// Lanes that arrive without waiting are still held until the rest of their
// warp is there: the hardware executes the instruction for the warp at once,
// so no lane of it can be past the barrier while another is before it.
//
// Exited threads no longer take part. A barrier with an explicit count is
// never completed by an exit: threads waiting for warps that exited instead
// deadlock and are reported. Only the all-threads form (__syncthreads) treats
// a warp whose lanes have all exited as arrived, as the hardware releases
// barriers that wait for all threads of the block when threads exit.
//
// Device faults (the process stops with a report): an id outside 0..15, a
// count that is not a positive multiple of 32 or exceeds the block's threads
// in whole warps, lanes of one warp executing different barrier instructions
// while others of the warp wait at one, and a warp that joins a barrier with
// a count other than the one the barrier is counting towards. A warp some of
// whose live lanes never reach the instruction holds the others there; the
// deadlock report then names the lanes that are missing.
#pragma once

namespace quill_emu {

inline constexpr int kNamedBarrierCount = 16;

// bar.sync barrier_id, thread_count: counts the calling warp in and waits for
// the barrier to complete.
void named_barrier_sync(int thread_count, int barrier_id);
// bar.arrive barrier_id, thread_count: counts the calling warp in without
// waiting for the barrier.
void named_barrier_arrive(int thread_count, int barrier_id);

}  // namespace quill_emu
