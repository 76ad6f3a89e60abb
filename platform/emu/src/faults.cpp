// The sticky error of the emulated device and the synchronising calls that
// return it.

#include "quill_emu/faults.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "emulator_work.h"
#include "fault_state.h"
#include "fork_locks.h"

namespace quill_emu::detail {
namespace {

// Faults come from the worker threads of one launch at a time; the flag lets
// them poll without the lock.
std::mutex sticky_mutex;
Device_error sticky;
std::atomic<bool> pending{false};

}  // namespace

bool fault_pending() { return pending.load(std::memory_order_relaxed); }

std::mutex& sticky_error_lock() { return sticky_mutex; }

void record_device_fault(cudaError_t error, std::string report) {
  std::lock_guard<std::mutex> lock(sticky_mutex);
  if (sticky.error == cudaSuccess) {
    sticky.error = error;
    sticky.report = std::move(report);
    pending.store(true, std::memory_order_relaxed);
  }
}

}  // namespace quill_emu::detail

namespace quill_emu {

using namespace detail;

void device_fault(cudaError_t error, const char* format, ...) {
  const Emulator_work emulator_work;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string report(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  std::vsnprintf(report.data(), report.size() + 1, format, again);
  va_end(again);
  record_device_fault(error, std::move(report));
  throw Block_fault{};
}

Device_error device_error() {
  std::lock_guard<std::mutex> lock(sticky_mutex);
  return sticky;
}

void reset_device() {
  std::lock_guard<std::mutex> lock(sticky_mutex);
  sticky = Device_error{};
  pending.store(false, std::memory_order_relaxed);
}

}  // namespace quill_emu

// Launches complete before they return, so synchronising only reports what
// the finished kernels left behind.
cudaError_t cudaDeviceSynchronize() { return quill_emu::device_error().error; }

cudaError_t cudaStreamSynchronize(cudaStream_t) { return quill_emu::device_error().error; }

cudaError_t cudaDeviceReset() {
  quill_emu::reset_device();
  return cudaSuccess;
}
