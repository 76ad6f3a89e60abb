// Happens-before race detection over a block's shared memory.
//
// Every thread of the block keeps a vector clock; the wgmma unit of each
// warpgroup is one more clocked agent, whose shared-operand reads happen at
// one moment anywhere from the issue to the wait. Ordering comes from
// barrier 0 and the named barriers (an arrival releases, a sync releases and
// acquires), __syncwarp among its lanes, a thread's own cp.async wait for
// its copies and a wgmma wait for the warpgroup's reads. Each 2-byte granule
// of the window keeps its last write and its last read (FastTrack), or the
// read clocks of every concurrent reader: two accesses to one granule, at
// least one of them a write, that are not ordered are a race, whatever order
// the scheduler ran them in. A cp.async write is pending from its issue to
// the issuing thread's wait: any access to its bytes meanwhile is a race.
// Bytes written through the generic proxy and read by a wgmma also need a
// fence.proxy.async by the writer after the write and before the release
// that orders the write before the wgmma.
//
// Each OS thread runs one block at a time: the detector's state is the OS
// thread's, set up when a block starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quill_emu::detail {

struct Block_state;

// The detector state of the calling OS thread. The access hooks reach it
// through the running thread's access context, not a thread-local lookup on
// every access.
struct Race_detector;
Race_detector& this_worker_race_detector();

enum class Access_kind : std::uint8_t {
  none,
  load,              // a generic load of kernel code
  store,             // a generic store of kernel code
  cp_async_pending,  // issued, not landed
  cp_async_landing,  // landed at the issuing thread's wait
  wgmma_read,        // a shared operand of a warpgroup MMA
  stmatrix_store,
  bulk_copy_pending,  // a bulk copy's write, issued and not landed
  bulk_copy_landed,   // a bulk copy's write, landed (its barrier's release publishes it)
  mbarrier_init,      // a transaction barrier's initialisation or invalidation
  mbarrier_use,       // any other operation on a transaction barrier
  shared_reads,       // the detector's own mark: several concurrent readers
};

void start_race_detector(const Block_state& block);
void finish_race_detector();

// A generic access of `bytes` bytes at `offset` of the window by `thread`;
// `site` is the code address that made it, for the report (or null).
void shared_load(int thread, std::uint32_t offset, std::size_t bytes, const void* site);
void shared_store(int thread, std::uint32_t offset, std::size_t bytes, Access_kind kind,
                  const void* site);
// The same with the calling OS thread's detector `d` (this_worker_race_detector()).
void shared_load(Race_detector& d, int thread, std::uint32_t offset, std::size_t bytes,
                 const void* site);
void shared_store(Race_detector& d, int thread, std::uint32_t offset, std::size_t bytes,
                  Access_kind kind, const void* site);

// Barriers: a thread counted in at barrier `id` releases into its phase; at
// the phase's completion its syncing threads acquire it, then it is cleared.
void barrier_release(int id, int thread);
void barrier_acquire(int id, int thread);
void barrier_phase_end(int id);

// __syncwarp over the lanes `lanes` of `warp`.
void warp_synchronise(int warp, unsigned int lanes);

// fence.proxy.async by `thread`.
void proxy_fence(int thread);

// A 16-byte cp.async to `offset`, issued by `thread`, and its landing.
void cp_async_issue(int thread, std::uint32_t offset, const void* site);
void cp_async_land(int thread, std::uint32_t offset);

// The wgmma of `warpgroup` whose 128 issuing threads joined their clocks
// into `issue_clock` (wgmma_join_issuer, sized by wgmma_clock_size()) reads
// the 16-byte chunks at `chunks`. Returns the read's clock, which a thread's
// wait on the wgmma acquires.
// An issuer whose clock changed only in its own entry since it issued the
// warpgroup's previous wgmma adds that entry alone (`own_entry_only`); the
// unit then joins the previous wgmma's issue clock (wgmma_read's
// `previous`). clock_acquisitions counts a thread's acquires, which change
// the rest of its clock.
std::size_t wgmma_clock_size();
std::uint32_t clock_acquisitions(int thread);
void wgmma_join_issuer(std::vector<std::uint32_t>& issue_clock, int thread, bool own_entry_only);
std::uint32_t wgmma_read(int warpgroup, std::vector<std::uint32_t>& issue_clock,
                         const std::vector<std::uint32_t>* previous, const std::uint32_t* chunks,
                         int count);
void wgmma_acquire(int thread, int warpgroup, std::uint32_t read_clock);

// Transaction barriers, by the slot their unit gives each: an arrival or a
// copy's landing releases into the current phase, the phase's completion
// keeps what was released for the waits, a completed wait acquires it.
void transaction_barrier_reset(int slot);
void transaction_barrier_release(int slot, int agent);
void transaction_barrier_phase_end(int slot);
void transaction_barrier_acquire(int slot, int thread);
// The barrier word at `offset` initialised or invalidated (a write) or used
// (a read) by `thread`.
void transaction_barrier_access(int thread, std::uint32_t offset, bool write, const void* site);

// Bulk copies are written by one of a few copy agents, chosen by the slot
// of the barrier they complete on, so that the landings on one barrier are
// not taken as ordered before a wait on another. A copy joins its issuer's
// clock (the issue is ordered after what the issuer saw), then writes each
// run of its destination as pending; the landing makes the runs landed
// writes of the agent, which the barrier's release then publishes.
// `barrier_offset` is the barrier the copy names: its initialisation must be
// fenced for the async proxy like any generic write a copy relies on.
int bulk_copy_agent(int slot);
void bulk_copy_issue(int issuer, int agent, std::uint32_t barrier_offset);
void bulk_copy_write(int agent, std::uint32_t offset, std::uint32_t bytes, const void* site);
void bulk_copy_land(int agent, std::uint32_t offset, std::uint32_t bytes);

}  // namespace quill_emu::detail
