// Memory fences of kernel code on Hopper.
//
// fence_view_async_shared() is fence.proxy.async.shared::cta: it orders the
// calling thread's generic-proxy writes of shared memory (stores, stmatrix,
// cp.async) before reads of that memory through the async proxy, which is how
// wgmma reads its shared-memory operands. The writers fence, then a barrier
// publishes the writes to the warpgroup that issues the wgmma.
//
// The wgmma fence (wgmma.fence) is warpgroup_arrive() of quill_platform/gmma.h.
#pragma once

#include <cutlass/arch/barrier.h>

namespace quill_platform {

using cutlass::arch::fence_view_async_shared;

}  // namespace quill_platform
