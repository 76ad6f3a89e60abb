// The deadlock report: for every warp, which lanes wait and on what.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "block_state.h"

namespace quill_emu::detail {
namespace {

const char* op_name(Warp_op op) { return op == Warp_op::sync ? "__syncwarp" : "warp shuffle"; }

// The detail is compared by its text, not its pointer, and only once kind, op and mask agree. It
// must be a terminated string even for barrier waits.
bool same_reason(const Wait_reason& a, const Wait_reason& b) {
  return a.kind == b.kind && a.op == b.op && a.mask == b.mask &&
         std::strcmp(a.detail, b.detail) == 0;
}

std::string describe(const Block_state& block, int warp, const Wait_reason& reason) {
  // A long detail is cut to fit, since snprintf never writes past the buffer.
  char text[256];
  switch (reason.kind) {
    case Wait_reason::block_barrier:
      std::snprintf(text, sizeof text,
                    "on __syncthreads (barrier 0, %d of %d live threads arrived)",
                    block.block_barrier.arrived, block.live_threads);
      break;
    case Wait_reason::warp_collective:
      std::snprintf(text, sizeof text, "in %s with mask 0x%08x (live lanes 0x%08x)",
                    op_name(reason.op), reason.mask, block.live_lanes[warp]);
      break;
    default:
      std::snprintf(text, sizeof text, "on %s", reason.detail);
      break;
  }
  return text;
}

}  // namespace

// Each pass takes the reason of the lowest pending lane and gathers the lanes that share it into
// one line. If lanes 0, 1 and 3 wait (0xb) and 0 and 3 agree, the lines show 0x9, then 0x2.
std::string describe_waits(const Block_state& block) {
  std::string report;
  const int warp_count = static_cast<int>(block.warps.size());
  for (int warp = 0; warp < warp_count; ++warp) {
    const int first = warp * kWarpSize;
    // The last warp may be partly filled, so the end is capped at the thread count.
    const int end = std::min(first + kWarpSize, block.context.thread_count);
    unsigned int pending = 0;
    for (int id = first; id < end; ++id) {
      if (block.threads[id].status == Thread_status::waiting) pending |= 1u << (id - first);
    }
    while (pending != 0) {
      const Wait_reason& reason = block.threads[first + __builtin_ctz(pending)].wait;
      unsigned int lanes = 0;
      // Clears the lowest set bit each step: 0xb, 0xa, 0x8, 0.
      for (unsigned int rest = pending; rest != 0; rest &= rest - 1) {
        const int lane = __builtin_ctz(rest);
        if (same_reason(block.threads[first + lane].wait, reason)) lanes |= 1u << lane;
      }
      // The lane that supplied the reason matches itself, so pending shrinks and the loop ends.
      pending &= ~lanes;
      char line[64];
      std::snprintf(line, sizeof line, "  warp %d: lanes 0x%08x wait ", warp, lanes);
      report += line + describe(block, warp, reason) + "\n";
    }
  }
  return report;
}

}  // namespace quill_emu::detail
