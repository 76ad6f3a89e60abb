// Misused barriers and warp collectives. On hardware a deadlocked block hangs
// the device and a bad mask is undefined behaviour; the emulator must instead
// stop the process with a report that names the block and says what each
// waiting warp waits on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include "quill_platform/device.h"
#include "test_support.h"

namespace {

constexpr unsigned kFullMask = 0xffffffffu;

enum class Misuse {
  // Half of warp 1 waits in __syncwarp for the other half, which waits at
  // __syncthreads for it.
  syncwarp_against_syncthreads,
  // The shuffle's mask names lane 0, which waits at __syncthreads.
  shuffle_names_lane_at_barrier,
  shuffle_mask_omits_caller,
  syncwarp_mask_omits_caller,
  // Overlapping collectives with different masks in one warp.
  shuffle_against_half_syncwarp,
};

// Only the culprit block misuses; the others of the grid are well behaved.
__global__ void misuse_kernel(Misuse misuse, dim3 culprit) {
  const int t = threadIdx.x;
  const int lane = t % warpSize;
  const int warp = t / warpSize;
  if (!(blockIdx == culprit)) {
    __syncthreads();
    return;
  }
  switch (misuse) {
    case Misuse::syncwarp_against_syncthreads:
      if (warp == 1 && lane < 16) {
        __syncwarp();
      } else {
        __syncthreads();
      }
      break;
    case Misuse::shuffle_names_lane_at_barrier:
      if (lane == 0) {
        __syncthreads();
      } else {
        (void)__shfl_sync(kFullMask, t, 0);
      }
      break;
    case Misuse::shuffle_mask_omits_caller:
      if (warp == 1) (void)__shfl_sync(~(1u << 5), t, 0);
      break;
    case Misuse::syncwarp_mask_omits_caller:
      __syncwarp(0x0000ffffu);
      break;
    case Misuse::shuffle_against_half_syncwarp:
      if (lane < 16) {
        (void)__shfl_xor_sync(kFullMask, t, 1);
      } else {
        __syncwarp(0xffff0000u);
      }
      break;
  }
}

struct Misuse_case {
  const char* name;
  Misuse misuse;
  dim3 grid;
  dim3 block;
  dim3 culprit;
  std::vector<std::string> report;  // regular expressions, each found on stderr
  friend void PrintTo(const Misuse_case& c, std::ostream* os) { *os << c.name; }
};

class DeviceFault : public testing::TestWithParam<Misuse_case> {};

TEST_P(DeviceFault, AbortsWithAReportInsteadOfHanging) {
  const Misuse_case& c = GetParam();
  testing::Matcher<const std::string&> report = testing::ContainsRegex("quill emulator: ");
  for (const std::string& pattern : c.report) {
    report = testing::AllOf(report, testing::ContainsRegex(pattern));
  }
  EXPECT_EXIT(
      {
        quill_platform::launch_kernel(misuse_kernel, c.grid, c.block, 0, nullptr, c.misuse,
                                      c.culprit);
      },
      testing::KilledBySignal(SIGABRT), report);
}

INSTANTIATE_TEST_SUITE_P(
    Misuses, DeviceFault,
    testing::Values(
        Misuse_case{"SyncwarpAgainstSyncthreads",
                    Misuse::syncwarp_against_syncthreads,
                    dim3(3, 2, 1),
                    dim3(64),
                    dim3(2, 1, 0),
                    {"device fault: deadlock in block \\(2, 1, 0\\)",
                     "warp 0: lanes 0xffffffff wait on __syncthreads",
                     "warp 1: lanes 0xffff0000 wait on __syncthreads",
                     "warp 1: lanes 0x0000ffff wait in __syncwarp with mask 0xffffffff"}},
        Misuse_case{"ShuffleNamesLaneAtBarrier",
                    Misuse::shuffle_names_lane_at_barrier,
                    dim3(1, 1, 2),
                    dim3(32),
                    dim3(0, 0, 1),
                    {"device fault: deadlock in block \\(0, 0, 1\\)",
                     "warp 0: lanes 0x00000001 wait on __syncthreads",
                     "warp 0: lanes 0xfffffffe wait in warp shuffle with mask 0xffffffff"}},
        Misuse_case{"ShuffleMaskOmitsCaller",
                    Misuse::shuffle_mask_omits_caller,
                    dim3(2),
                    dim3(64),
                    dim3(1, 0, 0),
                    {"device fault: block \\(1, 0, 0\\) thread 37: warp shuffle with mask "
                     "0xffffffdf that does not name the calling lane 5"}},
        Misuse_case{"SyncwarpMaskOmitsCaller",
                    Misuse::syncwarp_mask_omits_caller,
                    dim3(1),
                    dim3(32),
                    dim3(0, 0, 0),
                    {"device fault: block \\(0, 0, 0\\) thread 16: __syncwarp with mask "
                     "0x0000ffff that does not name the calling lane 16"}},
        Misuse_case{"ShuffleAgainstHalfSyncwarp",
                    Misuse::shuffle_against_half_syncwarp,
                    dim3(1),
                    dim3(32),
                    dim3(0, 0, 0),
                    {"device fault: block \\(0, 0, 0\\) warp 0: lane 16 executes __syncwarp "
                     "with mask 0xffff0000 while lanes 0x0000ffff wait in warp shuffle with "
                     "mask 0xffffffff"}}),
    Case_name{});

}  // namespace
