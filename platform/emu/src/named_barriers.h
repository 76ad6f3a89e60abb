// The scheduler's and the exit path's view of the block's barriers.
#pragma once

#include "block_state.h"

namespace quill_emu::detail {

// Clears every barrier and every partial warp arrival, for a block about to
// start: a block may end with arrivals that no barrier completed.
void reset_barriers(Block_state& block);

// After a thread has exited: its warp may now have all live lanes at a
// barrier instruction, and barrier 0 may be held up only by exited warps.
void barriers_after_exit(Block_state& block, int linear_id);

// Rewrites what threads waiting on named barriers wait for with the counts
// as they stand now, for the deadlock report.
void refresh_barrier_waits(Block_state& block);

}  // namespace quill_emu::detail
