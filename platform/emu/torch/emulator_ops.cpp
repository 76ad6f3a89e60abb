// Operators of the emulated build only: the emulated device's properties and
// its sticky error, reachable from Python as quill_mla.emulator.

#include <torch/library.h>

#include <vector>

#include "quill_emu/device_properties.h"
#include "quill_emu/faults.h"

namespace {

void emulator_set_device(int64_t multiprocessor_count, int64_t major, int64_t minor) {
  TORCH_CHECK(multiprocessor_count >= 1 && multiprocessor_count <= 1024,
              "multiprocessor_count must be between 1 and 1024, got ", multiprocessor_count);
  quill_emu::Device_properties properties;
  properties.multiprocessor_count = static_cast<int>(multiprocessor_count);
  properties.major = static_cast<int>(major);
  properties.minor = static_cast<int>(minor);
  quill_emu::set_device_properties(properties);
}

std::vector<int64_t> emulator_get_device() {
  const quill_emu::Device_properties properties = quill_emu::device_properties();
  return {properties.multiprocessor_count, properties.major, properties.minor};
}

void emulator_reset() { quill_emu::reset_device(); }

}  // namespace

#define QUILL_TORCH_LIBRARY_FRAGMENT(ns, m) TORCH_LIBRARY_FRAGMENT(ns, m)

QUILL_TORCH_LIBRARY_FRAGMENT(QUILL_MODULE_NAME, ops) {
  ops.def("emulator_set_device(int multiprocessor_count, int major, int minor) -> ()",
          &emulator_set_device);
  ops.def("emulator_get_device() -> int[]", &emulator_get_device);
  ops.def("emulator_reset() -> ()", &emulator_reset);
}
