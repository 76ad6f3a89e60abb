// What the entry points take from the device: on the emulated build, host
// (CPU) tensors stand for device memory, the device's properties are the
// emulator's, and guard and stream have nothing to switch.
#pragma once

#include <torch/types.h>

#include "quill_emu/device_properties.h"
#include "quill_emu/faults.h"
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

// A kernel that faulted (an illegal or misaligned address, a device-side
// assertion, a deadlock...) leaves the device with a sticky error, as a GPU
// context would; every later call fails with it until the device is reset.
// Launches complete before they return here, so a fault of this call's own
// kernels is seen right after them.
inline void check_device_errors() {
  const quill_emu::Device_error fault = quill_emu::device_error();
  TORCH_CHECK(fault.error == cudaSuccess, "CUDA error: ", cudaGetErrorString(fault.error), "\n",
              fault.report,
              "\nThe emulated device keeps this error and runs no kernel until "
              "quill_mla.emulator.reset() clears it.");
}

}  // namespace quill_platform
