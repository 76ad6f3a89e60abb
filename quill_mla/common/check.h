// Checks of device code (the launchers report theirs to their callers,
// common/launch_status.h). Two kinds: QUILL_DEVICE_ASSERT prints a broken
// internal invariant through the device's printf and goes on;
// QUILL_DEVICE_CHECK guards a precondition on caller data (page indices, key
// lengths, schedules) and raises a device-side assertion, so that the
// failing thread never uses the bad value.
#pragma once

#include <cstdio>

#include "quill_platform/device_assert.h"

#define QUILL_DEVICE_ASSERT(condition)                                          \
  do {                                                                          \
    if (!(condition)) {                                                         \
      printf("Assertion failed (%s:%d): %s\n", __FILE__, __LINE__, #condition); \
    }                                                                           \
  } while (0)

// The path of a source file relative to the repository's root, which the
// build defines (QUILL_SOURCE_ROOT, with a trailing slash), so that a report
// names quill_mla/schedule/schedule_row.h whatever machine built it.
constexpr const char* quill_repository_path(const char* path) {
  const char* root = QUILL_SOURCE_ROOT;
  const char* rest = path;
  while (*root != '\0' && *rest == *root) {
    ++root;
    ++rest;
  }
  return *root == '\0' ? rest : path;
}

#define QUILL_DEVICE_CHECK(condition)                                                            \
  do {                                                                                           \
    if (!(condition)) {                                                                          \
      quill_platform::device_assert_fail(#condition, quill_repository_path(__FILE__), __LINE__); \
    }                                                                                            \
  } while (0)

// A check of one caller value: the report names the item it belongs to
// ("sequence", "row", "token") with its index, and the value.
#define QUILL_DEVICE_CHECK_VALUE(condition, item, index, value_name, value)                     \
  do {                                                                                          \
    if (!(condition)) {                                                                         \
      quill_platform::device_assert_fail(#condition, quill_repository_path(__FILE__), __LINE__, \
                                         item, static_cast<long long>(index), value_name,       \
                                         static_cast<double>(value));                           \
    }                                                                                           \
  } while (0)
