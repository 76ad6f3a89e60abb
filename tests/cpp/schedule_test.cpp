// The schedule launcher get_mla_metadata_func on the emulated device: its
// cost on the largest batch, and its own checks: the batch bound and the
// launch check end the process with one line on stderr, the kernel's
// invariant check prints a line and goes on.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "common/params.h"
#include "quill_platform/device.h"
#include "schedule/metadata.h"
#include "test_support.h"

namespace {

// A batch with its output buffers, wired into the launcher's parameters.
struct Schedule_buffers {
  std::vector<int> seqlens;
  std::vector<int> metadata;
  std::vector<int> num_splits;
  Mla_metadata_params params{};
  Declared_buffers declared{seqlens, metadata, num_splits};

  Schedule_buffers(int batch_size, int num_sm_parts)
      : seqlens(batch_size),
        metadata(std::max(num_sm_parts, 1) * TileSchedulerMetaDataSize, -1),
        num_splits(batch_size + 1, -1) {
    for (int i = 0; i < batch_size; ++i) seqlens[i] = 1 + (i * 7919) % 8192;
    params.seqlens_k_ptr = seqlens.data();
    params.tile_scheduler_metadata_ptr = metadata.data();
    params.num_splits_ptr = num_splits.data();
    params.batch_size = batch_size;
    params.block_size_n = kScheduleBlockSize;
    params.fixed_overhead_num_blocks = kFixedOverheadNumBlocks;
    params.num_sm_parts = num_sm_parts;
  }
};

using ScheduleLauncher = Emulated_device_test;

TEST_F(ScheduleLauncher, LargestBatchTakesWellUnderASecond) {
  Schedule_buffers batch(MaxBatchSize - 1, 132);
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  get_mla_metadata_func(batch.params, nullptr);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const std::string device_output = testing::internal::GetCapturedStdout();
  std::printf("get_mla_metadata_func on %d sequences: %.2f ms\n", MaxBatchSize - 1,
              elapsed.count() * 1e3);
  EXPECT_LT(elapsed.count(), 1.0);

  EXPECT_EQ(device_output, "") << "the kernel's invariant check failed";
  // num_splits is a prefix sum that gives every sequence at least one split.
  EXPECT_EQ(batch.num_splits[0], 0);
  for (int i = 0; i < MaxBatchSize - 1; ++i) {
    ASSERT_GE(batch.num_splits[i + 1] - batch.num_splits[i], 1) << "sequence " << i;
  }
}

TEST_F(ScheduleLauncher, WritesEveryColumnOfEveryRow) {
  // The buffers start at -1: a column the kernel leaves alone keeps it. The
  // last three columns record where the next row starts (its first_idx,
  // first_token and first_split_idx); the last row records the end of the
  // batch.
  constexpr int kBatch = 5;
  constexpr int kParts = 8;
  Schedule_buffers batch(kBatch, kParts);
  get_mla_metadata_func(batch.params, nullptr);
  for (int p = 0; p < kParts; ++p) {
    const int* row = &batch.metadata[p * TileSchedulerMetaDataSize];
    const int* next = row + TileSchedulerMetaDataSize;
    const std::vector<int> next_start = p + 1 < kParts ? std::vector<int>{next[0], next[1], next[4]}
                                                       : std::vector<int>{kBatch, 0, 0};
    EXPECT_EQ(std::vector<int>(row + 5, row + TileSchedulerMetaDataSize), next_start)
        << "row " << p;
    EXPECT_GE(row[4], 0) << "row " << p;
  }
}

std::string file_and_line() { return "\\([^\n]*schedule/metadata\\.cu:[0-9]+\\)"; }

TEST_F(ScheduleLauncher, BatchOfMaxBatchSizeEndsTheProcessAtTheLaunchersAssertion) {
  Schedule_buffers batch(MaxBatchSize, 132);
  // Anchored at both ends: the line is all that reaches stderr.
  EXPECT_EXIT(get_mla_metadata_func(batch.params, nullptr), testing::ExitedWithCode(1),
              "^Assertion failed " + file_and_line() + ": params\\.batch_size < MaxBatchSize\n$");
}

TEST_F(ScheduleLauncher, NoPartitionsTripsTheKernelsInvariantCheckWithoutEndingTheProcess) {
  Schedule_buffers batch(5, 0);
  testing::internal::CaptureStdout();
  get_mla_metadata_func(batch.params, nullptr);
  const std::string device_output = testing::internal::GetCapturedStdout();
  const std::regex line(
      "Assertion failed \\(.*schedule/metadata\\.cu:[0-9]+\\): "
      "now_idx == batch_size && now_block == 0 && now_n_split_idx == 0\n");
  EXPECT_TRUE(std::regex_match(device_output, line)) << device_output;
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // No sequence was reached, so none has a split, and the prefix sum is flat.
  EXPECT_EQ(batch.num_splits, std::vector<int>(6, 0));
}

__global__ void never_runs_kernel() {}

struct Refused_launch_case {
  const char* name;
  void (*prepare)();
  const char* runtime_message;
  friend void PrintTo(const Refused_launch_case& c, std::ostream* os) { *os << c.name; }
};

class ScheduleLauncherRefusedLaunch : public Emulated_device_param_test<Refused_launch_case> {};

TEST_P(ScheduleLauncherRefusedLaunch, EndsTheProcessAtTheLaunchCheck) {
  const Refused_launch_case& c = GetParam();
  Schedule_buffers batch(4, 8);
  EXPECT_EXIT(
      {
        c.prepare();
        get_mla_metadata_func(batch.params, nullptr);
      },
      testing::ExitedWithCode(1),
      "^CUDA error " + file_and_line() + ": " + c.runtime_message + "\n$");
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ScheduleLauncherRefusedLaunch,
    testing::Values(Refused_launch_case{"DeviceWithoutKernelImage",
                                        [] {
                                          quill_emu::Device_properties ampere;
                                          ampere.major = 8;
                                          quill_emu::set_device_properties(ampere);
                                        },
                                        "no kernel image is available for execution on the device"},
                    // The launch check reads the last error, which an earlier refused
                    // launch left pending.
                    Refused_launch_case{"PendingErrorOfAnEarlierLaunch",
                                        [] {
                                          quill_platform::launch_kernel(never_runs_kernel, dim3(1),
                                                                        dim3(2048), 0, nullptr);
                                        },
                                        "invalid configuration argument"}),
    Case_name{});

}  // namespace
