// Start and end of a block for the units beside the threads.

#include "block_state.h"
#include "race_detector.h"

namespace quill_emu::detail {

void start_async_copy_unit(Block_state& block);
void finish_async_copy_unit(Block_state& block);
void start_warpgroup_mma_unit(Block_state& block);
void start_transaction_barrier_unit(Block_state& block);
void finish_transaction_barrier_unit(Block_state& block);
void finish_warpgroup_mma_unit(Block_state& block);

void start_block_units(Block_state& block) {
  start_race_detector(block);
  start_async_copy_unit(block);
  start_warpgroup_mma_unit(block);
  start_transaction_barrier_unit(block);
}

void finish_block_units(Block_state& block) {
  // First: it may fault the block, and the other units are reset when the
  // next block starts either way.
  finish_transaction_barrier_unit(block);
  finish_async_copy_unit(block);
  finish_warpgroup_mma_unit(block);
  finish_race_detector();
}

}  // namespace quill_emu::detail
