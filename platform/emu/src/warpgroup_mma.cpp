// Warpgroup matrix multiply-accumulate (wgmma).

#include "block_state.h"

namespace quill_emu::detail {

void start_warpgroup_mma_unit(Block_state&) {}
void finish_warpgroup_mma_unit(Block_state&) {}

}  // namespace quill_emu::detail
