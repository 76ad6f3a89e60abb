// Launch-time checks of the launchers and invariant checks of device code.
// A failed launcher check prints one line to standard error and ends the
// process with status 1; device code prints the line through the device's
// printf and goes on.
#pragma once

#include <cstdio>
#include <cstdlib>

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
