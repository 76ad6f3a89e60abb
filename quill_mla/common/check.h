// Launch-time checks of the launchers and checks of device code.
// A failed launcher check prints one line to standard error and ends the
// process with status 1. Device code has two kinds: QUILL_DEVICE_ASSERT
// prints a broken internal invariant through the device's printf and goes
// on; QUILL_DEVICE_CHECK guards a precondition on caller data (page indices,
// key lengths, schedules) and raises a device-side assertion, so that the
// failing thread never uses the bad value.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "quill_platform/device_assert.h"
#include "quill_platform/runtime.h"

#define QUILL_ASSERT(condition)                                                               \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "Assertion failed (%s:%d): %s\n", __FILE__, __LINE__, #condition); \
      std::exit(1);                                                                           \
    }                                                                                         \
  } while (0)

#define QUILL_CUDA_CHECK(call)                                             \
  do {                                                                     \
    const cudaError_t quill_status = (call);                               \
    if (quill_status != cudaSuccess) {                                     \
      std::fprintf(stderr, "CUDA error (%s:%d): %s\n", __FILE__, __LINE__, \
                   cudaGetErrorString(quill_status));                      \
      std::exit(1);                                                        \
    }                                                                      \
  } while (0)

#define QUILL_CHECK_LAST_LAUNCH() QUILL_CUDA_CHECK(cudaGetLastError())

#define QUILL_DEVICE_ASSERT(condition)                                          \
  do {                                                                          \
    if (!(condition)) {                                                         \
      printf("Assertion failed (%s:%d): %s\n", __FILE__, __LINE__, #condition); \
    }                                                                           \
  } while (0)

#define QUILL_DEVICE_CHECK(condition)                                     \
  do {                                                                    \
    if (!(condition)) {                                                   \
      quill_platform::device_assert_fail(#condition, __FILE__, __LINE__); \
    }                                                                     \
  } while (0)
