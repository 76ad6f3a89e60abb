// Memory fences of kernel code on the emulated device.
//
// fence.proxy.async.shared::cta orders a thread's generic-proxy writes of
// shared memory (ordinary stores, stmatrix, cp.async) before later reads of
// that memory through the async proxy (wgmma's shared-memory operands). The
// emulated device has a single view of shared memory: every store lands in
// the block's window when it executes, and the warpgroup MMA reads the same
// bytes, so there is no second proxy to order and the fence does nothing. Its
// place in the kernel still matters for the CUDA build, where omitting it lets
// wgmma read stale data; the emulator cannot catch that omission.
//
// The wgmma fence (wgmma.fence, ordering register and shared-memory accesses
// before the next wgmma) is not here: it is warpgroup_arrive() of
// quill_platform/gmma.h.
#pragma once

namespace quill_platform {

inline void fence_view_async_shared() {}

}  // namespace quill_platform
