// Named barriers for kernel code, in the argument order of
// cutlass::arch::NamedBarrier (count first, then id). Semantics and the
// misuses the emulator reports: quill_emu/barriers.h.
#pragma once

#include "quill_emu/barriers.h"

namespace quill_platform {

inline void named_barrier_sync(int thread_count, int barrier_id) {
  ::quill_emu::named_barrier_sync(thread_count, barrier_id);
}

inline void named_barrier_arrive(int thread_count, int barrier_id) {
  ::quill_emu::named_barrier_arrive(thread_count, barrier_id);
}

}  // namespace quill_platform
