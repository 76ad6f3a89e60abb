// fence.proxy.async on the emulated device.
#pragma once

namespace quill_emu {

// fence.proxy.async.shared::cta: the calling thread's earlier generic-proxy
// writes of shared memory (stores, cp.async landings, stmatrix) become
// visible to later async-proxy reads (wgmma operands) that a release after
// the fence orders. The emulated memory has one view, so nothing moves; the
// race detector checks that every byte a wgmma reads was written before such
// a fence of its writer's.
void fence_proxy_async();

}  // namespace quill_emu
