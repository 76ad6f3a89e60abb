// A failed device-side precondition: a device fault with cudaErrorAssert,
// which ends the calling thread's block and becomes the device's sticky
// error, as the hardware's device-side assertion does.
#pragma once

#include "quill_emu/execution.h"
#include "quill_emu/runtime_types.h"

namespace quill_platform {

[[noreturn]] inline void device_assert_fail(const char* condition, const char* file, int line) {
  ::quill_emu::device_fault("device-side assertion failed (%s:%d): %s", file, line, condition);
}

}  // namespace quill_platform
