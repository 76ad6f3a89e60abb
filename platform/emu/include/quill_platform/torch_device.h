// What the entry points take from the device: on the emulated build, host
// (CPU) tensors stand for device memory, the device's properties are the
// emulator's, and guard and stream have nothing to switch.
#pragma once

#include <torch/types.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "quill_emu/device_properties.h"
#include "quill_emu/faults.h"
#include "quill_emu/global_memory.h"
#include "quill_emu/runtime_types.h"

namespace quill_platform {

inline bool is_device_tensor(const at::Tensor& tensor) { return tensor.is_cpu(); }

// What the entry points' messages call the device their calls run on: CPU
// tensors stand for its memory.
inline constexpr const char* kDeviceName = "the emulated device (a CPU tensor)";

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
// kernels is seen right after them. The device is one for the whole process:
// a fault of a call from another host thread fails this call too, as a GPU
// context's sticky error would. The report comes last, so that the remedy it
// ends with (for a stale schedule, recomputing it) ends the message.
inline void check_device_errors() {
  const quill_emu::Device_error fault = quill_emu::device_error();
  TORCH_CHECK(fault.error == cudaSuccess, "CUDA error: ", cudaGetErrorString(fault.error),
              "\nThe emulated device keeps this error and runs no kernel until "
              "quill_mla.emulator.reset() clears it.\n",
              fault.report);
}

}  // namespace quill_platform

namespace quill_platform {

struct Named_tensor {
  const char* name;
  const at::Tensor& tensor;
};

// The tensors an entry point hands to its launches are the device memory of
// those launches: host tensors are ordinary host memory, so the emulated
// device is told where each one lies (the bytes its view spans, from its
// lowest to its highest element) and names it in its reports. Any other
// global address a kernel touches is an illegal address.
class Device_memory_scope {
 public:
  Device_memory_scope(std::initializer_list<Named_tensor> tensors) {
    for (const Named_tensor& named : tensors) {
      const at::Tensor& t = named.tensor;
      if (t.numel() == 0) continue;
      std::int64_t low = 0;
      std::int64_t high = 0;
      for (std::int64_t d = 0; d < t.dim(); ++d) {
        const std::int64_t reach = (t.size(d) - 1) * t.stride(d);
        (reach < 0 ? low : high) += reach;
      }
      const auto* data = static_cast<const std::uint8_t*>(t.data_ptr());
      const std::int64_t item = t.element_size();
      handles_.push_back(quill_emu::declare_device_memory(
          named.name, data + low * item, static_cast<std::size_t>((high - low + 1) * item)));
    }
  }
  Device_memory_scope(const Device_memory_scope&) = delete;
  Device_memory_scope& operator=(const Device_memory_scope&) = delete;
  ~Device_memory_scope() {
    for (std::uint64_t handle : handles_) quill_emu::retire_device_memory(handle);
  }

 private:
  std::vector<std::uint64_t> handles_;
};

}  // namespace quill_platform
