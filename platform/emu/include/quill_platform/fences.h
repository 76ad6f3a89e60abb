// Memory fences of kernel code on the emulated device.
//
// fence.proxy.async.shared::cta orders a thread's generic-proxy writes of
// shared memory (ordinary stores, stmatrix, cp.async) before later reads of
// that memory through the async proxy (wgmma's shared-memory operands). The
// emulated device has a single view of shared memory, so the fence moves no
// data; it is an event of the race detector, which reports a wgmma that
// reads bytes whose writer did not fence them before publishing them
// (quill_emu/proxy_fence.h).
//
// The wgmma fence (wgmma.fence, ordering register and shared-memory accesses
// before the next wgmma) is not here: it is warpgroup_arrive() of
// quill_platform/gmma.h.
#pragma once

#include "quill_emu/proxy_fence.h"

namespace quill_platform {

inline void fence_view_async_shared() { ::quill_emu::fence_proxy_async(); }

}  // namespace quill_platform
