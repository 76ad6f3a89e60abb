// A failed device-side precondition: a device fault with the launch failure
// that the hardware's trap leaves, which ends the calling thread's block and
// becomes the device's sticky error. The GPU prints nothing (see the CUDA
// platform's device_assert.h); the report here names the block, the thread,
// the condition and its place.
#pragma once

#include "quill_emu/execution.h"
#include "quill_emu/faults.h"
#include "quill_emu/runtime_types.h"

namespace quill_platform {

[[noreturn]] inline void device_assert_fail(const char* condition, const char* file, int line) {
  const dim3 b = ::quill_emu::this_block().block_idx;
  const dim3 t = ::quill_emu::this_thread().thread_idx;
  ::quill_emu::device_fault(cudaErrorLaunchFailure,
                            "block (%u, %u, %u) thread (%u, %u, %u): device-side assertion failed "
                            "(%s:%d): %s",
                            b.x, b.y, b.z, t.x, t.y, t.z, file, line, condition);
}

}  // namespace quill_platform
