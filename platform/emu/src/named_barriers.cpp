// The block's sixteen barriers: barrier 0 of __syncthreads and the named
// barriers of bar.sync and bar.arrive. Counting rules: quill_emu/barriers.h.

#include "named_barriers.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <string>

#include "emulator_work.h"
#include "quill_emu/barriers.h"
#include "race_detector.h"

namespace quill_emu::detail {
namespace {

// One barrier instruction as a warp executes it.
struct Instruction {
  int barrier_id;
  int count;
  bool waits;
  bool all_threads;  // __syncthreads
  bool operator==(const Instruction&) const = default;
};

Instruction instruction_of(const Warp_barrier_arrival& arrival) {
  return Instruction{arrival.barrier_id, arrival.count, arrival.waits, arrival.all_threads};
}

Block_barrier_state& barrier(Block_state& block, int id) {
  return id == 0 ? block.block_barrier : block.named_barriers[id - 1];
}

int block_warps(const Block_state& block) { return static_cast<int>(block.warps.size()); }

std::uint32_t live_warps(const Block_state& block) {
  std::uint32_t warps = 0;
  for (int warp = 0; warp < block_warps(block); ++warp) {
    if (block.live_lanes[warp] != 0) warps |= 1u << warp;
  }
  return warps;
}

[[noreturn]] __attribute__((format(printf, 2, 3))) void fault(const Block_state& block,
                                                              const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const dim3 b = block.context.block_idx;
  device_fault(cudaErrorLaunchFailure, "block (%u, %u, %u) %s", b.x, b.y, b.z, text);
}

std::string name(const Instruction& instruction) {
  const Emulator_work emulator_work;
  if (instruction.all_threads) return "__syncthreads";
  char text[80];
  std::snprintf(text, sizeof text, "named barrier %d %s with count %d", instruction.barrier_id,
                instruction.waits ? "sync" : "arrive", instruction.count);
  return text;
}

// What a thread at `instruction` waits for, spelled out for the deadlock
// report; `missing` are the live lanes of its warp that have not executed the
// instruction yet.
Wait_reason reason(Block_state& block, const Instruction& instruction, unsigned int missing) {
  if (instruction.all_threads) return Wait_reason{Wait_reason::block_barrier};
  Wait_reason wait{Wait_reason::other};
  const int counted = barrier(block, instruction.barrier_id).counted;
  if (missing == 0) {
    std::snprintf(wait.detail, sizeof wait.detail, "named barrier %d with count %d (%d arrived)",
                  instruction.barrier_id, instruction.count, counted);
  } else {
    std::snprintf(
        wait.detail, sizeof wait.detail,
        "named barrier %d %swith count %d (%d arrived); lanes 0x%08x of the warp not there",
        instruction.barrier_id, instruction.waits ? "" : "arrive ", instruction.count, counted,
        missing);
  }
  return wait;
}

// What a thread that stops at `instruction` waits for until a deadlock report
// needs the words: barriers are waited on at every step of every block, and
// reports are rare.
Wait_reason waiting_at(const Instruction& instruction) {
  return Wait_reason{instruction.all_threads ? Wait_reason::block_barrier
                                             : Wait_reason::named_barrier};
}

bool complete(const Block_state& block, const Block_barrier_state& state) {
  if (state.counted >= state.count) return true;
  return state.all_threads && (live_warps(block) & ~state.counted_warps) == 0;
}

void release(Block_state& block, int id) {
  Block_barrier_state& state = barrier(block, id);
  for (int waiter : state.waiters) {
    barrier_acquire(id, waiter);
    make_runnable(block, waiter);
  }
  barrier_phase_end(id);
  state.waiters.clear();
  state.arrived = 0;
  state.count = 0;
  state.counted = 0;
  state.counted_warps = 0;
  state.all_threads = false;
}

// A warp that both arrives at a named barrier and syncs on it serves two
// hand-offs with one id (a full barrier and an empty one, say): the hardware
// counts every arrival toward the current phase, so its own arrival and its
// later sync can complete a phase that the other side never joined. The
// emulator's thread orders may never meet that interleaving; the double
// role is reported whenever the warp takes it.
void check_role(Block_state& block, int warp, const Instruction& instruction) {
  if (instruction.all_threads || instruction.barrier_id == 0) return;
  const std::uint32_t bit = 1u << warp;
  std::uint32_t& mine = instruction.waits ? block.barrier_syncers[instruction.barrier_id]
                                          : block.barrier_arrivers[instruction.barrier_id];
  const std::uint32_t other = instruction.waits ? block.barrier_arrivers[instruction.barrier_id]
                                                : block.barrier_syncers[instruction.barrier_id];
  mine |= bit;
  if ((other & bit) != 0) {
    fault(block,
          "warp %d: %s on a barrier it also %s: one id serves two hand-offs, and the warp's own "
          "arrival can complete the phase it waits for",
          warp, name(instruction).c_str(), instruction.waits ? "arrives at" : "syncs on");
  }
}

// Counts `warp`, whose live lanes `lanes` have all executed `instruction`, in
// at its barrier. The lanes that sync join the waiters, the others resume;
// `caller` (a linear id, or -1) is left to the calling code. Returns whether
// the barrier completed and released its waiters.
bool join(Block_state& block, int warp, unsigned int lanes, const Instruction& instruction,
          int caller) {
  Block_barrier_state& state = barrier(block, instruction.barrier_id);
  if (state.count != 0 && state.count != instruction.count) {
    fault(block, "warp %d: %s joins barrier %d while it counts to %d (%d arrived)", warp,
          name(instruction).c_str(), instruction.barrier_id, state.count, state.counted);
  }
  state.count = instruction.count;
  check_role(block, warp, instruction);
  // The hardware counts a whole warp, however many of its lanes are live.
  state.counted += kWarpSize;
  state.counted_warps |= 1u << warp;
  state.all_threads = state.all_threads || instruction.all_threads;
  for (unsigned int rest = lanes; rest != 0; rest &= rest - 1) {
    const int id = warp * kWarpSize + __builtin_ctz(rest);
    // Every lane's accesses before the instruction are ordered before the
    // phase's completion.
    barrier_release(instruction.barrier_id, id);
    if (id == caller) continue;
    if (instruction.waits) {
      state.waiters.push_back(id);
    } else {
      make_runnable(block, id);
    }
  }
  if (!complete(block, state)) return false;
  if (instruction.waits && caller >= 0) barrier_acquire(instruction.barrier_id, caller);
  release(block, instruction.barrier_id);
  return true;
}

void execute(const Instruction& instruction) {
  Block_state& block = current_block();
  const Device_thread& thread = current_thread();
  const int warp = thread.context.warp;
  const int lane = thread.context.lane;
  Warp_barrier_arrival& arrival = block.barrier_arrivals[warp];
  if (arrival.lanes != 0 && !(instruction_of(arrival) == instruction)) {
    // bar.sync and bar.arrive are executed by the warp as a whole.
    fault(block, "warp %d: lane %d executes %s while lanes 0x%08x of the warp wait at %s", warp,
          lane, name(instruction).c_str(), arrival.lanes, name(instruction_of(arrival)).c_str());
  }
  arrival = Warp_barrier_arrival{arrival.lanes | 1u << lane, instruction.barrier_id,
                                 instruction.count, instruction.waits, instruction.all_threads};
  if (instruction.barrier_id == 0) ++block.block_barrier.arrived;
  const unsigned int live = block.live_lanes[warp];
  if (arrival.lanes != live) {
    // Resumed once the warp has joined (arrive) or the barrier completed (sync).
    wait_current(waiting_at(instruction));
    return;
  }
  arrival.lanes = 0;
  const bool completed = join(block, warp, live, instruction, thread.context.linear_id);
  if (!instruction.waits || completed) return;
  barrier(block, instruction.barrier_id).waiters.push_back(thread.context.linear_id);
  wait_current(waiting_at(instruction));
}

void check(int thread_count, int barrier_id, bool waits) {
  const Block_state& block = current_block();
  const int thread = current_thread().context.linear_id;
  const char* kind = waits ? "sync" : "arrive";
  if (barrier_id < 0 || barrier_id >= kNamedBarrierCount) {
    fault(block, "thread %d: named barrier %s with id %d outside 0..%d", thread, kind, barrier_id,
          kNamedBarrierCount - 1);
  }
  if (thread_count <= 0 || thread_count % kWarpSize != 0) {
    fault(block, "thread %d: named barrier %d %s with count %d, which is not whole warps", thread,
          barrier_id, kind, thread_count);
  }
  // The block's last warp may be partial; it still counts as 32 threads.
  if (thread_count > block_warps(block) * kWarpSize) {
    fault(block, "thread %d: named barrier %d %s with count %d exceeds the %d threads of the block",
          thread, barrier_id, kind, thread_count, block.context.thread_count);
  }
}

}  // namespace

void reset_barriers(Block_state& block) {
  block.block_barrier = Block_barrier_state{};
  for (Block_barrier_state& state : block.named_barriers) state = Block_barrier_state{};
  block.barrier_arrivals.assign(block.warps.size(), Warp_barrier_arrival{});
  std::fill(std::begin(block.barrier_arrivers), std::end(block.barrier_arrivers), 0u);
  std::fill(std::begin(block.barrier_syncers), std::end(block.barrier_syncers), 0u);
}

void barriers_after_exit(Block_state& block, int linear_id) {
  const int warp = linear_id / kWarpSize;
  Warp_barrier_arrival& arrival = block.barrier_arrivals[warp];
  if (arrival.lanes != 0 && arrival.lanes == block.live_lanes[warp]) {
    const unsigned int lanes = arrival.lanes;
    arrival.lanes = 0;
    join(block, warp, lanes, instruction_of(arrival), -1);
  }
  // Barriers waiting for all threads of the block are released when only
  // exited threads hold them up; barriers with a count are not.
  Block_barrier_state& zero = block.block_barrier;
  if (zero.all_threads && complete(block, zero)) release(block, 0);
}

void refresh_barrier_waits(Block_state& block) {
  for (int warp = 0; warp < block_warps(block); ++warp) {
    const Warp_barrier_arrival& arrival = block.barrier_arrivals[warp];
    if (arrival.lanes == 0) continue;
    const Wait_reason wait =
        reason(block, instruction_of(arrival), block.live_lanes[warp] & ~arrival.lanes);
    for (unsigned int rest = arrival.lanes; rest != 0; rest &= rest - 1) {
      block.threads[warp * kWarpSize + __builtin_ctz(rest)].wait = wait;
    }
  }
  for (int id = 0; id < kNamedBarrierCount; ++id) {
    const Block_barrier_state& state = barrier(block, id);
    for (int waiter : state.waiters) {
      Device_thread& thread = block.threads[waiter];
      if (thread.wait.kind != Wait_reason::named_barrier) continue;  // __syncthreads
      thread.wait = reason(block, Instruction{id, state.count, true, false}, 0);
    }
  }
}

}  // namespace quill_emu::detail

namespace quill_emu {

using namespace detail;

void sync_block() {
  const int all = block_warps(current_block()) * kWarpSize;
  execute(Instruction{0, all, true, true});
}

void named_barrier_sync(int thread_count, int barrier_id) {
  check(thread_count, barrier_id, true);
  execute(Instruction{barrier_id, thread_count, true, false});
}

void named_barrier_arrive(int thread_count, int barrier_id) {
  check(thread_count, barrier_id, false);
  execute(Instruction{barrier_id, thread_count, false, false});
}

}  // namespace quill_emu
