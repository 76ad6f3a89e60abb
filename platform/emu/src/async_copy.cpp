// Asynchronous global-to-shared copies (cp.async).

#include "block_state.h"

namespace quill_emu::detail {

void start_async_copy_unit(Block_state&) {}
void finish_async_copy_unit(Block_state&) {}

}  // namespace quill_emu::detail
