// What a launcher tells its caller: its kernels are queued, or why not.
// The library runs inside its host's process, so a record the kernels cannot
// take, or a launch the runtime refuses, is reported to the caller (the
// entry points raise it as the operator's error) instead of ending the
// process; only a caller that has no error path ends it. Device code keeps
// its own checks (common/check.h).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quill_platform/runtime.h"

struct Launch_status {
  const char* failed_check;  // the launcher's condition that the record breaks, as written
  cudaError_t error;         // the runtime's refusal of a launch
  const char* file;          // where the launcher found it
  int line;
};

inline constexpr Launch_status kLaunchOk = {nullptr, cudaSuccess, nullptr, 0};

inline bool is_ok(const Launch_status& status) {
  return status.failed_check == nullptr && status.error == cudaSuccess;
}

// The one line that says why: "Assertion failed (<file>:<line>): <check>", or
// "CUDA error (<file>:<line>): <the runtime's message>".
inline std::string launch_failure_line(const Launch_status& status) {
  const std::string where = std::string(" (") + (status.file ? status.file : "?") + ":" +
                            std::to_string(status.line) + "): ";
  if (status.failed_check != nullptr) return "Assertion failed" + where + status.failed_check;
  return "CUDA error" + where + cudaGetErrorString(status.error);
}

// For a direct caller without an error path: a failure prints its line on
// standard error and ends the process with status 1.
inline void end_process_unless_ok(const Launch_status& status) {
  if (is_ok(status)) return;
  std::fprintf(stderr, "%s\n", launch_failure_line(status).c_str());
  std::exit(1);
}

// The runtime's answer to the launches queued so far, as a status of this
// place.
inline Launch_status launch_status_of(cudaError_t error, const char* file, int line) {
  return error == cudaSuccess ? kLaunchOk : Launch_status{nullptr, error, file, line};
}

// Inside a function returning Launch_status: a record that breaks
// `condition` is refused before anything is queued.
#define QUILL_REFUSE_UNLESS(condition)                                                   \
  do {                                                                                   \
    if (!(condition)) return Launch_status{#condition, cudaSuccess, __FILE__, __LINE__}; \
  } while (0)

// Inside a function returning Launch_status: passes a failure on.
#define QUILL_RETURN_UNLESS_OK(expression)                       \
  do {                                                           \
    const Launch_status quill_launch_status = (expression);      \
    if (!is_ok(quill_launch_status)) return quill_launch_status; \
  } while (0)

// The status of the launches queued so far, naming this place.
#define QUILL_LAST_LAUNCH_STATUS() launch_status_of(cudaGetLastError(), __FILE__, __LINE__)

// The status of a runtime call, naming this place.
#define QUILL_RUNTIME_STATUS(call) launch_status_of((call), __FILE__, __LINE__)
