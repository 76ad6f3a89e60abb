// The warp collectives (__syncwarp, shuffles), and what a thread's exit
// releases.

#include <cinttypes>
#include <cstdio>
#include <string>

#include "block_state.h"
#include "named_barriers.h"
#include "race_detector.h"

namespace quill_emu::detail {
namespace {

const char* op_name(Warp_op op) {
  switch (op) {
    case Warp_op::sync:
      return "__syncwarp";
    case Warp_op::shuffle:
      return "warp shuffle";
  }
  return "?";
}

// Completes the warp's collective over `mask` when every live lane it names
// has arrived: hands each participant the value of its source lane and wakes
// the waiters. Returns false when lanes are still missing.
bool try_complete(Block_state& block, int warp, unsigned int mask, int caller_lane) {
  Warp_collective_state& state = block.warps[warp];
  const unsigned int needed = mask & block.live_lanes[warp];
  if ((state.arrived & needed) != needed) return false;
  // Every arrived lane inside the mask named this very mask (checked on arrival).
  const unsigned int participants = state.arrived & mask;
  // __syncwarp orders the memory accesses of its lanes; a shuffle exchanges
  // registers and orders nothing (as on hardware, where only bar.warp.sync
  // is a memory barrier among the lanes).
  if (participants != 0 && state.ops[__builtin_ctz(participants)] == Warp_op::sync) {
    warp_synchronise(warp, participants);
  }
  for (int lane = 0; lane < kWarpSize; ++lane) {
    if (!(participants >> lane & 1u)) continue;
    const int source = state.sources[lane];
    const bool source_took_part =
        source >= 0 && source < kWarpSize && (participants >> source & 1u);
    Device_thread& thread = block.threads[warp * kWarpSize + lane];
    thread.collective_result =
        source_took_part ? state.values[source] : (std::uint64_t{kPoisonWord} << 32 | kPoisonWord);
    if (lane != caller_lane) make_runnable(block, warp * kWarpSize + lane);
  }
  state.arrived &= ~participants;
  return true;
}

}  // namespace

void on_thread_exit(Block_state& block, int linear_id) {
  const int warp = linear_id / kWarpSize;
  block.live_lanes[warp] &= ~(1u << (linear_id % kWarpSize));
  // Exited threads no longer take part in barriers or in warp collectives.
  barriers_after_exit(block, linear_id);
  const Warp_collective_state& state = block.warps[warp];
  for (unsigned int pending = state.arrived; pending != 0;) {
    const unsigned int mask = state.masks[__builtin_ctz(pending)];
    pending &= ~mask;
    try_complete(block, warp, mask, -1);
  }
}

}  // namespace quill_emu::detail

namespace quill_emu {

using namespace detail;

std::uint64_t warp_collective(Warp_op op, unsigned int mask, std::uint64_t value, int source_lane) {
  Block_state& block = current_block();
  Device_thread& thread = current_thread();
  const int lane = thread.context.lane;
  const int warp = thread.context.warp;
  if (!(mask >> lane & 1u)) {
    device_fault(cudaErrorLaunchFailure,
                 "block (%u, %u, %u) thread %d: %s with mask 0x%08x that does not name the calling "
                 "lane %d",
                 block.context.block_idx.x, block.context.block_idx.y, block.context.block_idx.z,
                 thread.context.linear_id, op_name(op), mask, lane);
  }
  Warp_collective_state& state = block.warps[warp];
  // Waiting lanes with a mask disjoint from this one are in another
  // collective; a mask that overlaps must be this same collective.
  for (unsigned int others = state.arrived; others != 0; others &= others - 1) {
    const int other = __builtin_ctz(others);
    const unsigned int other_mask = state.masks[other];
    if ((other_mask & mask) == 0 || (other_mask == mask && state.ops[other] == op)) continue;
    unsigned int waiting = 0;
    for (int l = 0; l < kWarpSize; ++l) {
      if ((state.arrived >> l & 1u) && state.masks[l] == other_mask) waiting |= 1u << l;
    }
    device_fault(cudaErrorLaunchFailure,
                 "block (%u, %u, %u) warp %d: lane %d executes %s with mask 0x%08x while lanes "
                 "0x%08x wait in %s with mask 0x%08x",
                 block.context.block_idx.x, block.context.block_idx.y, block.context.block_idx.z,
                 warp, lane, op_name(op), mask, waiting, op_name(state.ops[other]), other_mask);
  }
  state.masks[lane] = mask;
  state.ops[lane] = op;
  state.values[lane] = value;
  state.sources[lane] = static_cast<std::int8_t>(source_lane);
  state.arrived |= 1u << lane;
  if (!try_complete(block, warp, mask, lane)) {
    wait_current(Wait_reason{Wait_reason::warp_collective, op, mask});
  }
  return thread.collective_result;
}

}  // namespace quill_emu
