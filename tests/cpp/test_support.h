// Helpers shared by the C++ tests of the emulated device.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "quill_emu/device_properties.h"
#include "quill_emu/race_checks.h"
#include "quill_platform/device.h"

inline bool operator==(const dim3& a, const dim3& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z;
}

inline void PrintTo(const dim3& d, std::ostream* os) {
  *os << "(" << d.x << ", " << d.y << ", " << d.z << ")";
}

// For tests that change the emulated device: they start without a pending
// error and leave the default device (132 SMs, compute capability 9.0)
// behind, whatever they set.
class Emulated_device_test : public testing::Test {
 protected:
  void SetUp() override { (void)cudaGetLastError(); }
  void TearDown() override { quill_emu::set_device_properties(quill_emu::Device_properties{}); }
};

template <class Param>
class Emulated_device_param_test : public testing::TestWithParam<Param> {
 protected:
  void SetUp() override { (void)cudaGetLastError(); }
  void TearDown() override { quill_emu::set_device_properties(quill_emu::Device_properties{}); }
};

// Names a parameterized case after the `name` field of its parameter.
struct Case_name {
  template <class Param>
  std::string operator()(const testing::TestParamInfo<Param>& info) const {
    return info.param.name;
  }
};

// For a test that looks at what a racy kernel reads (stale bytes before a
// copy's wait, a neighbour's slot before its store), which the race detector
// would otherwise report first: the checks are off until the end of scope.
class Race_checks_off {
 public:
  Race_checks_off() { quill_emu::set_race_checks(false); }
  ~Race_checks_off() { quill_emu::set_race_checks(true); }
  Race_checks_off(const Race_checks_off&) = delete;
  Race_checks_off& operator=(const Race_checks_off&) = delete;
};
