// What the entry points take from the device: on the emulated build, host
// (CPU) tensors stand for device memory, the device's properties are the
// emulator's, and guard and stream have nothing to switch.
#pragma once

#include <torch/types.h>

#include "quill_emu/device_properties.h"
#include "quill_emu/runtime_types.h"

namespace quill_platform {

inline bool is_device_tensor(const at::Tensor& tensor) { return tensor.is_cpu(); }

inline int multiprocessor_count() { return quill_emu::device_properties().multiprocessor_count; }
inline int compute_capability_major() { return quill_emu::device_properties().major; }
inline int compute_capability_minor() { return quill_emu::device_properties().minor; }

// There is one emulated device; it is always current.
struct Device_guard {
  explicit Device_guard(at::Device) {}
};

inline cudaStream_t current_stream() { return nullptr; }

}  // namespace quill_platform
