// The schedule launcher get_mla_metadata_func on the emulated device: its
// cost on the largest batch, and its own checks: the batch bound and the
// launch check end the process with one line on stderr, the kernel's
// invariant check prints a line and goes on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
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

// The CPU time of the whole process (the emulator's workers too): unlike the
// wall clock, other work on a loaded machine does not stretch it.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// The build's slowdown of host code: AddressSanitizer's checks (tests/cpp/CMakeLists.txt).
#ifndef QUILL_TEST_SLOWDOWN
#define QUILL_TEST_SLOWDOWN 1
#endif

TEST_F(ScheduleLauncher, LargestBatchTakesWellUnderASecond) {
  Schedule_buffers batch(MaxBatchSize - 1, 132);
  testing::internal::CaptureStdout();
  const double start = process_cpu_seconds();
  get_mla_metadata_func(batch.params, nullptr);
  const double elapsed = process_cpu_seconds() - start;
  const std::string device_output = testing::internal::GetCapturedStdout();
  std::printf("get_mla_metadata_func on %d sequences: %.2f ms of CPU time\n", MaxBatchSize - 1,
              elapsed * 1e3);
  EXPECT_LT(elapsed, 1.0 * QUILL_TEST_SLOWDOWN);

  EXPECT_EQ(device_output, "") << "the kernel's invariant check failed";
  // num_splits is a prefix sum that gives every sequence at least one split.
  EXPECT_EQ(batch.num_splits[0], 0);
  for (int i = 0; i < MaxBatchSize - 1; ++i) {
    ASSERT_GE(batch.num_splits[i + 1] - batch.num_splits[i], 1) << "sequence " << i;
  }
}

// The schedule walked on the host: the key blocks of the batch end to end,
// each sequence costing its blocks plus the fixed overhead of a piece. A
// partition's budget is an even share of the whole plus that overhead; it
// takes sequences whole while it can, then the blocks its rest buys beyond
// the overhead of one more piece, which split the sequence there.
struct Walked_schedule {
  std::vector<std::vector<int>> rows;  // the eight columns of each partition's row
  std::vector<int> num_splits;         // prefix sums of the splits per sequence
};

Walked_schedule walk_schedule(const std::vector<int>& seqlens, int parts) {
  const int batch = static_cast<int>(seqlens.size());
  const int overhead = kFixedOverheadNumBlocks;
  std::vector<long long> blocks(batch);
  long long total = 0;
  for (int i = 0; i < batch; ++i) {
    blocks[i] = (seqlens[i] + kScheduleBlockSize - 1) / kScheduleBlockSize;
    total += blocks[i] + overhead;
  }
  const long long budget = (total + parts - 1) / parts + overhead;
  Walked_schedule out{{}, {0}};
  int seq = 0;          // the sequence the walk stands in
  long long block = 0;  // blocks of it already given out
  int split = 0;        // splits of it already given out
  for (int p = 0; p < parts; ++p) {
    std::vector<int> row{seq, static_cast<int>(block * kScheduleBlockSize), 0, 0, split};
    long long left = budget;
    while (seq < batch && left >= blocks[seq] - block + overhead) {
      left -= blocks[seq] - block + overhead;
      out.num_splits.push_back(out.num_splits.back() + split + 1);
      ++seq;
      block = 0;
      split = 0;
    }
    if (seq < batch && left > overhead) {
      block += left - overhead;
      ++split;
    }
    // The last token the partition covers: inside the sequence it split, or
    // the end of the last sequence it finished.
    row[2] = block > 0 ? seq : seq - 1;
    row[3] =
        block > 0 ? static_cast<int>(block * kScheduleBlockSize) : (seq > 0 ? seqlens[seq - 1] : 0);
    row.insert(row.end(), {seq, static_cast<int>(block * kScheduleBlockSize), split});
    out.rows.push_back(row);
  }
  return out;
}

TEST_F(ScheduleLauncher, WritesEveryColumnOfEveryRow) {
  // The buffers start at -1, which no column of a schedule holds. Every
  // column of every row and the split counts against the host's walk: few
  // partitions that split sequences, more partitions than the batch has
  // work for (the last rows empty), and a batch of many sequences.
  for (const auto& [sequences, parts] : {std::pair{5, 8}, std::pair{5, 64}, std::pair{40, 8}}) {
    Schedule_buffers batch(sequences, parts);
    get_mla_metadata_func(batch.params, nullptr);
    const Walked_schedule want = walk_schedule(batch.seqlens, parts);
    ASSERT_EQ(want.num_splits.size(), std::size_t(sequences) + 1);
    EXPECT_EQ(batch.num_splits, want.num_splits)
        << sequences << " sequences, " << parts << " parts";
    for (int p = 0; p < parts; ++p) {
      const int* row = &batch.metadata[p * TileSchedulerMetaDataSize];
      EXPECT_EQ(std::vector<int>(row, row + TileSchedulerMetaDataSize), want.rows[p])
          << "row " << p << " of " << parts << " over " << sequences << " sequences";
    }
  }
}

std::string file_and_line() { return "\\([^\n]*schedule/metadata\\.cu:[0-9]+\\)"; }

TEST_F(ScheduleLauncher, BatchOfMaxBatchSizeEndsTheProcessAtTheLaunchersAssertion) {
  Schedule_buffers batch(MaxBatchSize, 132);
  // Anchored at both ends: the line is all that reaches stderr.
  EXPECT_EXIT(get_mla_metadata_func(batch.params, nullptr), testing::ExitedWithCode(1),
              "^Assertion failed " + file_and_line() + ": params\\.batch_size < MaxBatchSize\n$");
}

TEST_F(ScheduleLauncher, BatchOfMaxBatchSizeIsReturnedToACallerWithAnErrorPath) {
  Schedule_buffers batch(MaxBatchSize, 132);
  const std::vector<int> untouched = batch.num_splits;
  const Launch_status status = queue_mla_metadata(batch.params, nullptr);
  EXPECT_THAT(launch_failure_line(status),
              testing::MatchesRegex("Assertion failed " + file_and_line() +
                                    ": params\\.batch_size < MaxBatchSize"));
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(batch.num_splits, untouched) << "nothing was queued";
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
