// What the access instrumentation needs to classify an address of the device
// thread that runs on this OS thread: the block's shared window, the thread's
// own stack and the launch's parameters, and the worker's own state that an
// access updates. The scheduler points `tls_access` at
// the running thread's context on every switch into a fiber and clears it on
// the way out, so host code (launchers, the scheduler itself) is never
// classified.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quill_emu::detail {

struct Race_detector;
struct Worker_memory;

struct Access_context {
  std::uintptr_t window = 0;  // the block's shared window, kMaxSharedBytesPerBlock bytes
  std::uintptr_t stack_low = 0;
  std::uintptr_t stack_bytes = 0;
  std::uintptr_t parameters = 0;  // the launch's copy of the kernel arguments
  std::uintptr_t parameter_bytes = 0;
  // The emulator's records of the thread and of its block, which threadIdx
  // and blockIdx read.
  std::uintptr_t thread_record = 0;
  std::uintptr_t thread_record_bytes = 0;
  std::uintptr_t block_record = 0;
  std::uintptr_t block_record_bytes = 0;
  int thread = 0;  // linear id in the block
  // The state of the OS thread that runs the block (race_detector.h,
  // global_access.h): the hooks reach it through this one thread-local
  // lookup of the context.
  Race_detector* detector = nullptr;
  Worker_memory* memory = nullptr;
};

extern thread_local Access_context* tls_access;

}  // namespace quill_emu::detail
