// Misused barriers and warp collectives. On hardware a deadlocked block hangs
// the device and a bad mask is undefined behaviour; the emulator must instead
// fail the launch with a report that names the block and says what each
// waiting warp waits on, and the process must go on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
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
  std::vector<std::string> report;  // regular expressions, each found in the report
  friend void PrintTo(const Misuse_case& c, std::ostream* os) { *os << c.name; }
};

class DeviceFault : public testing::TestWithParam<Misuse_case> {};

TEST_P(DeviceFault, FailsTheLaunchWithAReportInsteadOfHanging) {
  const Misuse_case& c = GetParam();
  const quill_emu::Device_error fault = device_fault_of([&] {
    quill_platform::launch_kernel(misuse_kernel, c.grid, c.block, 0, nullptr, c.misuse, c.culprit);
  });
  EXPECT_EQ(fault.error, cudaErrorLaunchFailure);
  for (const std::string& pattern : c.report) {
    EXPECT_THAT(fault.report, testing::ContainsRegex(pattern));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Misuses, DeviceFault,
    testing::Values(
        Misuse_case{
            "SyncwarpAgainstSyncthreads",
            Misuse::syncwarp_against_syncthreads,
            dim3(3, 2, 1),
            dim3(64),
            dim3(2, 1, 0),
            {"deadlock in block \\(2, 1, 0\\)", "warp 0: lanes 0xffffffff wait on __syncthreads",
             "warp 1: lanes 0xffff0000 wait on __syncthreads",
             "warp 1: lanes 0x0000ffff wait in __syncwarp with mask 0xffffffff"}},
        Misuse_case{
            "ShuffleNamesLaneAtBarrier",
            Misuse::shuffle_names_lane_at_barrier,
            dim3(1, 1, 2),
            dim3(32),
            dim3(0, 0, 1),
            {"deadlock in block \\(0, 0, 1\\)", "warp 0: lanes 0x00000001 wait on __syncthreads",
             "warp 0: lanes 0xfffffffe wait in warp shuffle with mask 0xffffffff"}},
        Misuse_case{"ShuffleMaskOmitsCaller",
                    Misuse::shuffle_mask_omits_caller,
                    dim3(2),
                    dim3(64),
                    dim3(1, 0, 0),
                    {"block \\(1, 0, 0\\) thread 37: warp shuffle with mask "
                     "0xffffffdf that does not name the calling lane 5"}},
        Misuse_case{"SyncwarpMaskOmitsCaller",
                    Misuse::syncwarp_mask_omits_caller,
                    dim3(1),
                    dim3(32),
                    dim3(0, 0, 0),
                    {"block \\(0, 0, 0\\) thread 16: __syncwarp with mask "
                     "0x0000ffff that does not name the calling lane 16"}},
        Misuse_case{"ShuffleAgainstHalfSyncwarp",
                    Misuse::shuffle_against_half_syncwarp,
                    dim3(1),
                    dim3(32),
                    dim3(0, 0, 0),
                    {"block \\(0, 0, 0\\) warp 0: lane 16 executes __syncwarp "
                     "with mask 0xffff0000 while lanes 0x0000ffff wait in warp shuffle with "
                     "mask 0xffffffff"}}),
    Case_name{});

}  // namespace

// A fault ends its block at once (the other threads, waiting at the barrier,
// never continue), stays with the device, and keeps later launches from
// running until the device is reset. Each thread holds an object whose
// destructor counts: the threads that had started are unwound.
std::atomic<int> frames_entered{0};
std::atomic<int> frames_left{0};

struct Frame {
  Frame() { ++frames_entered; }
  ~Frame() { ++frames_left; }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
};

__global__ void fault_before_barrier_kernel(int* written, int culprit_thread) {
  const int t = threadIdx.x;
  const Frame frame;
  if (t == culprit_thread) (void)__shfl_sync(0u, t, 0);
  __syncthreads();
  written[blockIdx.x * blockDim.x + t] = t + 1;
}

TEST(DeviceFaultState, IsStickyUntilResetAndEndsTheBlockAtOnce) {
  constexpr int kThreads = 64;
  std::vector<int> written(kThreads, 0);
  const Declared_buffers counters(frames_entered, frames_left);
  {
    const Declared_buffers declared(written);
    quill_platform::launch_kernel(fault_before_barrier_kernel, dim3(1), dim3(kThreads), 0, nullptr,
                                  written.data(), 5);
  }
  const quill_emu::Device_error first = quill_emu::device_error();
  EXPECT_EQ(first.error, cudaErrorLaunchFailure);
  EXPECT_THAT(first.report, testing::HasSubstr("thread 5: warp shuffle with mask 0x00000000"));
  EXPECT_EQ(written, std::vector<int>(kThreads, 0)) << "a thread ran past the fault";
  // Every thread that had started was unwound; none started afterwards.
  EXPECT_GE(frames_entered.load(), 1);
  EXPECT_EQ(frames_left.load(), frames_entered.load());
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);

  // A valid launch on the faulted device runs nothing and leaves the first
  // report in place; so does another faulting one.
  {
    const Declared_buffers declared(written);
    quill_platform::launch_kernel(fault_before_barrier_kernel, dim3(1), dim3(kThreads), 0, nullptr,
                                  written.data(), -1);
  }
  {
    const Declared_buffers declared(written);
    quill_platform::launch_kernel(fault_before_barrier_kernel, dim3(1), dim3(kThreads), 0, nullptr,
                                  written.data(), 9);
  }
  EXPECT_EQ(written, std::vector<int>(kThreads, 0));
  EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaErrorLaunchFailure);
  EXPECT_EQ(quill_emu::device_error().report, first.report);

  EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(quill_emu::device_error().report, "");
  {
    const Declared_buffers declared(written);
    quill_platform::launch_kernel(fault_before_barrier_kernel, dim3(1), dim3(kThreads), 0, nullptr,
                                  written.data(), -1);
  }
  std::vector<int> expected(kThreads);
  for (int t = 0; t < kThreads; ++t) expected[t] = t + 1;
  EXPECT_EQ(written, expected);
}

// Every block of a large grid faults; the first report is kept whole and the
// grid stops early instead of running (and faulting) every block.
__global__ void every_block_faults_kernel(int* started) {
  if (threadIdx.x == 0) __atomic_fetch_add(started, 1, __ATOMIC_RELAXED);
  (void)__shfl_sync(0x1u, threadIdx.x, 0);
}

TEST(DeviceFaultState, FirstFaultWinsAndNoFurtherBlockStarts) {
  constexpr int kBlocks = 4096;
  Device_buffer<int> started_blocks(1, 0);
  const quill_emu::Device_error fault = device_fault_of([&] {
    quill_platform::launch_kernel(every_block_faults_kernel, dim3(kBlocks), dim3(64), 0, nullptr,
                                  started_blocks.data);
  });
  const int started = started_blocks.to_host()[0];
  EXPECT_EQ(fault.error, cudaErrorLaunchFailure);
  EXPECT_THAT(fault.report, testing::MatchesRegex("block \\([0-9]+, 0, 0\\) thread [0-9]+: warp "
                                                  "shuffle with mask 0x00000001 that does not "
                                                  "name the calling lane [0-9]+"));
  // At most one block per worker thread can be running when the first fault
  // is recorded, plus those that had fetched their index just before.
  EXPECT_LT(started, 2 * static_cast<int>(std::thread::hardware_concurrency()) + 2);
}
