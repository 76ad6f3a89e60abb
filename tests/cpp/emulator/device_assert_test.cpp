// The emulated device's report of a failed device check: the value in the
// form a reader compares with their input, whole numbers in full however
// large, others to float precision.

#include "quill_platform/device_assert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "quill_platform/device.h"
#include "test_support.h"

namespace {

// Each case launches a single-thread kernel that fails its check unconditionally, captures the
// resulting fault and compares its error code and report text. Only the value differs between
// cases; the condition, file, line and token are fixed.
__global__ void failed_check_kernel(double value) {
  quill_platform::device_assert_fail("slot < num_slots", "writer.cu", 7, "token", 3, "slot", value);
}

struct Value_case {
  const char* name;
  double value;
  const char* shown;
  // GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
  // struct's raw bytes.
  friend void PrintTo(const Value_case& c, std::ostream* os) { *os << c.name; }
};

class DeviceCheckReport : public testing::TestWithParam<Value_case> {};

TEST_P(DeviceCheckReport, ShowsTheValueAsTheCallerWroteIt) {
  const Value_case& c = GetParam();
  const quill_emu::Device_error fault = device_fault_of([&] {
    quill_platform::launch_kernel(failed_check_kernel, dim3(1), dim3(1), 0, nullptr, c.value);
  });
  EXPECT_EQ(fault.error, cudaErrorLaunchFailure);
  // Matching only the end leaves any text before the file name free to change.
  EXPECT_THAT(fault.report,
              testing::EndsWith(
                  std::string("(writer.cu:7): slot < num_slots: token 3 has slot = ") + c.shown));
}

// 1000000007 has ten digits, so nine-digit formatting would lose its last one; 6000000000 exceeds
// 32 bits. 0.1f widens to 0.10000000149..., which is 0.100000001 to nine digits.
INSTANTIATE_TEST_SUITE_P(Values, DeviceCheckReport,
                         testing::Values(Value_case{"LargeIndex", 1000000007.0, "1000000007"},
                                         Value_case{"Int64Slot", 6000000000.0, "6000000000"},
                                         Value_case{"Negative", -7.0, "-7"},
                                         Value_case{"Fraction", 0.1f, "0.100000001"},
                                         Value_case{"Huge", 1e300, "1e+300"}),
                         Case_name{});

}  // namespace
