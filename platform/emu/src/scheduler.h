#pragma once

#include "block_state.h"

namespace quill_emu::detail {

// Runs every thread of `block` (already set up by the grid runner) to exit.
void run_block(Block_state& block, const Kernel_body& body);

}  // namespace quill_emu::detail
