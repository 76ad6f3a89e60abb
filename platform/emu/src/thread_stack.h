// The size of a device thread's stack.
#pragma once

#include <cstddef>

namespace quill_emu::detail {

// Kernel threads keep their register files (fragments, accumulators) on
// their stacks, so stacks are generous. AddressSanitizer puts redzones around
// every frame's arrays, which takes the attention kernel past 256 KiB. Not
// more than needed: the sanitizer clears a stack's whole shadow whenever a
// fiber starts on it, and 512 KiB already makes a launch of 132 x 256 empty
// threads eight times slower.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kThreadStackBytes = 384 * 1024;
#else
inline constexpr std::size_t kThreadStackBytes = 256 * 1024;
#endif

}  // namespace quill_emu::detail
