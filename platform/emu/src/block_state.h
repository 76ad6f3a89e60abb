// Internal state of one running block: its device threads (fibers), their
// scheduling, the barriers and warp collectives that make them wait, and the
// shared-memory window.
#pragma once

#include <boost/context/fiber.hpp>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "access_context.h"
#include "quill_emu/barriers.h"
#include "quill_emu/execution.h"

namespace quill_emu::detail {

enum class Thread_status : std::uint8_t { runnable, waiting, exited };

// What a waiting thread waits for; used by the scheduler's deadlock report.
// Waits other than barrier 0 and warp collectives (named barriers, the
// asynchronous units) describe themselves in `detail`, for example
// "named barrier 3 with count 256"; lanes of a warp with equal reasons are
// reported together.
struct Wait_reason {
  // named_barrier: described only if a deadlock is reported, from the
  // barrier's counts at that time (refresh_barrier_waits); other: `detail`.
  enum Kind : std::uint8_t {
    none,
    block_barrier,
    warp_collective,
    named_barrier,
    other
  } kind = none;
  Warp_op op = Warp_op::sync;
  unsigned int mask = 0;
  char detail[160] = {};
};

struct Device_thread {
  Thread_context context;
  Thread_status status = Thread_status::runnable;
  Wait_reason wait;
  std::uint64_t collective_result = 0;
  // Set when the block ends at a fault: a fiber that has not started yet
  // must not start the kernel when it is destroyed.
  bool abandoned = false;
  // Set when the thread faulted inside an access hook: its fiber is dropped
  // with its stack instead of unwound (scheduler.cpp).
  bool dropped = false;
  boost::context::stack_context stack;
  boost::context::fiber fiber;      // the thread, while it is suspended
  boost::context::fiber scheduler;  // the scheduler, while the thread runs
  Access_context access;            // what its loads and stores may touch
};

// The collectives in progress in one warp. Lanes with disjoint masks may wait
// in separate collectives at once (each half of a warp shuffling on its own);
// a lane waits in at most one, so per-lane records serve them all.
struct Warp_collective_state {
  unsigned int arrived = 0;            // lanes waiting in some collective of the warp
  unsigned int masks[kWarpSize] = {};  // per arrived lane, the mask it named
  Warp_op ops[kWarpSize] = {};
  std::uint64_t values[kWarpSize] = {};
  std::int8_t sources[kWarpSize] = {};
};

// The current phase of one of the block's barriers (named_barriers.cpp).
struct Block_barrier_state {
  int arrived = 0;           // barrier 0: threads that reached it in this phase
  std::vector<int> waiters;  // linear thread ids
  int count = 0;             // threads the phase counts to; 0 until a warp joins
  int counted = 0;           // threads counted, 32 per warp that joined
  std::uint32_t counted_warps = 0;
  bool all_threads = false;  // a __syncthreads joined: exited warps count as arrived
};

// A barrier instruction that some live lanes of a warp have executed and the
// others not yet; the warp joins the barrier once all of them have.
struct Warp_barrier_arrival {
  unsigned int lanes = 0;
  int barrier_id = 0;
  int count = 0;
  bool waits = false;  // bar.sync; bar.arrive does not wait for the barrier
  bool all_threads = false;
};

struct Static_shared_entry {
  const void* key;
  void* address;
};

struct Block_state {
  Block_context context;
  std::vector<Device_thread> threads;
  std::deque<int> run_queue;  // runnable threads; resumed first in, first out unless seeded
  int live_threads = 0;
  Block_barrier_state block_barrier;                           // barrier 0
  Block_barrier_state named_barriers[kNamedBarrierCount - 1];  // barriers 1..15
  std::vector<Warp_barrier_arrival> barrier_arrivals;          // per warp
  // Per named barrier, the warps that have arrived at it (bar.arrive) and
  // those that have synced on it (bar.sync) in this block, in any phase.
  std::uint32_t barrier_arrivers[kNamedBarrierCount] = {};
  std::uint32_t barrier_syncers[kNamedBarrierCount] = {};
  std::vector<Warp_collective_state> warps;
  std::vector<unsigned int> live_lanes;  // per warp, lanes that have not exited

  // Shared memory.
  std::uint8_t* shared_window = nullptr;
  std::size_t dynamic_smem = 0;
  std::size_t static_top = 0;  // end of the static variables placed so far
  std::vector<Static_shared_entry> static_shared;
};

// The block and thread that the calling OS thread is running right now.
Block_state& current_block();
Device_thread& current_thread();
// Whether a device thread is running (not the block's scheduler).
bool running_thread();

// Suspends the current thread until another thread makes it runnable.
void wait_current(const Wait_reason& reason);
// Lets the other threads run; the current thread stays runnable and resumes
// in queue order (a poll that did not succeed).
void yield_current();
// Marks a waiting thread runnable again (it resumes later, in queue order).
void make_runnable(Block_state& block, int linear_id);

// Called by the scheduler when a thread has exited, so that barriers and
// collectives no longer wait for it.
void on_thread_exit(Block_state& block, int linear_id);
// Describes what each waiting warp waits for (deadlock report).
std::string describe_waits(const Block_state& block);

// The units that work beside the threads (asynchronous copies, warpgroup
// MMAs) keep their own per-block state; these reset it when a block starts
// and drop it when the block ends.
void start_block_units(Block_state& block);
void finish_block_units(Block_state& block);

void fill_poison(void* begin, std::size_t bytes);

}  // namespace quill_emu::detail
