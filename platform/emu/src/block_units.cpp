// Start and end of a block for the units beside the threads. Each unit's file
// adds its own reset here.

#include "block_state.h"

namespace quill_emu::detail {

void start_block_units(Block_state&) {}

void finish_block_units(Block_state&) {}

}  // namespace quill_emu::detail
