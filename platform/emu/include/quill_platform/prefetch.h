// A hint that global memory will be read soon (prefetch.global.L2 on the
// GPU). The emulated device has no caches; like the hardware's prefetch, the
// hint reads nothing and never faults, whatever the address.
#pragma once

namespace quill_platform {

inline void prefetch_l2(const void* /*address*/) {}

}  // namespace quill_platform
