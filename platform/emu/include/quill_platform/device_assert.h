// A failed device-side precondition: a device fault with the launch failure
// that the hardware's trap leaves, which ends the calling thread's block and
// becomes the device's sticky error. The GPU prints nothing (see the CUDA
// platform's device_assert.h); the report here names the block, the thread,
// the condition and its place, and what the check names of the value.
#pragma once

#include <cmath>
#include <cstdio>

#include "quill_emu/execution.h"
#include "quill_emu/faults.h"
#include "quill_emu/runtime_types.h"

namespace quill_platform {

namespace detail {

// A checked value as the report prints it: whole numbers (indices, slots,
// lengths, which arrive here as doubles) in full, others to float precision.
inline void format_checked_value(char* text, std::size_t size, double value) {
  if (std::nearbyint(value) == value && std::fabs(value) < 0x1p53) {
    std::snprintf(text, size, "%.0f", value);
  } else {
    std::snprintf(text, size, "%.9g", value);
  }
}

}  // namespace detail

// `item` and `index` name what the failed value belongs to (a sequence, a
// row, a token), `value_name` and `value` the value itself, and `remedy`
// what the caller does about it (it ends the report); each may be absent.
[[noreturn]] inline void device_assert_fail(const char* condition, const char* file, int line,
                                            const char* item = nullptr, long long index = 0,
                                            const char* value_name = nullptr, double value = 0.0,
                                            const char* remedy = nullptr) {
  const dim3 b = ::quill_emu::this_block().block_idx;
  const dim3 t = ::quill_emu::this_thread().thread_idx;
  char subject[256] = "";
  char shown[32];
  detail::format_checked_value(shown, sizeof shown, value);
  if (item != nullptr && value_name != nullptr) {
    std::snprintf(subject, sizeof subject, ": %s %lld has %s = %s", item, index, value_name, shown);
  } else if (item != nullptr) {
    std::snprintf(subject, sizeof subject, " (%s %lld)", item, index);
  } else if (value_name != nullptr) {
    std::snprintf(subject, sizeof subject, ": %s = %s", value_name, shown);
  }
  ::quill_emu::device_fault(cudaErrorLaunchFailure,
                            "block (%u, %u, %u) thread (%u, %u, %u): device-side assertion failed "
                            "(%s:%d): %s%s%s%s",
                            b.x, b.y, b.z, t.x, t.y, t.z, file, line, condition, subject,
                            remedy != nullptr ? "; " : "", remedy != nullptr ? remedy : "");
}

}  // namespace quill_platform
