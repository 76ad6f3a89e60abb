// The size of a device thread's stack.
#pragma once

#include <cstddef>

namespace quill_emu::detail {

// Kernel threads keep their register files (fragments, accumulators) on
// their stacks, so stacks are generous. AddressSanitizer puts redzones around
// every frame's arrays, which makes the attention kernel's frames several
// times larger.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kThreadStackBytes = 1024 * 1024;
#else
inline constexpr std::size_t kThreadStackBytes = 256 * 1024;
#endif

}  // namespace quill_emu::detail
