// Operators of the emulated build only: the emulated device's properties and
// its sticky error, reachable from Python as quill_mla.emulator.

#include <torch/library.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "quill_emu/device_properties.h"
#include "quill_emu/faults.h"
#include "quill_emu/schedule_order.h"
#include "quill_emu/worker_threads.h"

namespace {

// The device keeps its properties as 32-bit integers: a wider value would
// wrap into another one, so it is refused by name instead.
constexpr int64_t kMaxProperty = std::numeric_limits<int32_t>::max();

void emulator_set_device(int64_t multiprocessor_count, int64_t major, int64_t minor) {
  TORCH_CHECK(multiprocessor_count >= 1 && multiprocessor_count <= 1024,
              "multiprocessor_count must be between 1 and 1024, got ", multiprocessor_count);
  TORCH_CHECK(major >= 0 && major <= kMaxProperty && minor >= 0 && minor <= kMaxProperty,
              "compute_capability must be two integers between 0 and ", kMaxProperty, ", got (",
              major, ", ", minor, ")");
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
// Seed 0 keeps the fixed first-in, first-out order; worker_threads 0 means as
// many as the process has CPUs. worker_threads is bounded by what the
// machine can hold (see quill_emu/worker_threads.h); a pool the system
// refuses to start keeps its previous size and the call fails. Either way no
// setting is half applied.
void emulator_set_scheduling(int64_t seed, int64_t worker_threads) {
  TORCH_CHECK(seed >= 0, "seed must not be negative, got ", seed);
  const int64_t most = quill_emu::max_worker_thread_count();
  TORCH_CHECK(worker_threads >= 0 && worker_threads <= most,
              "worker_threads must be between 0 (as many as the process has CPUs) and ", most,
              " (the device threads' stacks of that many workers are what this machine can "
              "hold), got ",
              worker_threads);
  TORCH_CHECK(quill_emu::set_worker_thread_count(static_cast<unsigned>(worker_threads)),
              "worker_threads=", worker_threads,
              ": the system refused to start that many threads; the emulated device keeps its ",
              quill_emu::worker_thread_count(), " worker threads");
  quill_emu::set_schedule_seed(static_cast<std::uint64_t>(seed));
}

std::vector<int64_t> emulator_get_scheduling() {
  return {static_cast<int64_t>(quill_emu::schedule_seed()),
          static_cast<int64_t>(quill_emu::worker_thread_count()),
          static_cast<int64_t>(quill_emu::available_cpu_count())};
}

}  // namespace

#define QUILL_TORCH_LIBRARY_FRAGMENT(ns, m) TORCH_LIBRARY_FRAGMENT(ns, m)

QUILL_TORCH_LIBRARY_FRAGMENT(QUILL_MODULE_NAME, ops) {
  ops.def("emulator_set_device(int multiprocessor_count, int major, int minor) -> ()",
          &emulator_set_device);
  ops.def("emulator_get_device() -> int[]", &emulator_get_device);
  ops.def("emulator_reset() -> ()", &emulator_reset);
  ops.def("emulator_set_scheduling(int seed, int worker_threads) -> ()", &emulator_set_scheduling);
  ops.def("emulator_get_scheduling() -> int[]", &emulator_get_scheduling);
}
