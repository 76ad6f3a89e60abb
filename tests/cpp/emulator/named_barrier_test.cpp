// Named barriers (bar.sync, bar.arrive) on the emulated device: a producer
// and a consumer warpgroup hand data over through them, barrier 0 is the one
// of __syncthreads, warps count as a whole once their live lanes are there,
// and misuse stops the process with a report instead of hanging.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "quill_emu/schedule_order.h"
#include "quill_platform/barriers.h"
#include "quill_platform/device.h"
#include "test_support.h"

namespace {

using quill_platform::named_barrier_arrive;
using quill_platform::named_barrier_sync;

constexpr int kWarpgroup = 128;
constexpr int kIterations = 10;

// Runs each test under several schedule orders, back in FIFO order after.
class Seeded : public testing::TestWithParam<std::uint64_t> {
 protected:
  void SetUp() override {
    (void)cudaGetLastError();
    quill_emu::set_schedule_seed(GetParam());
  }
  void TearDown() override { quill_emu::set_schedule_seed(0); }
};

__host__ __device__ int produced(int iteration, int slot) { return 1000 * iteration + slot; }

// Warpgroup 0 produces into two stages, warpgroup 1 consumes. Stage s is
// full at barrier 1 + s and empty at barrier 3 + s, so the ids alternate and
// every barrier is reused five times. Each consumer reads a slot another
// producer warp wrote.
__global__ void pipeline_kernel(int* consumed) {
  int(&stages)[2][kWarpgroup] = quill_platform::block_shared<int[2][kWarpgroup]>();
  const int t = threadIdx.x % kWarpgroup;
  const bool producer = threadIdx.x < kWarpgroup;
  for (int i = 0; i < kIterations; ++i) {
    const int stage = i % 2;
    if (producer) {
      if (i >= 2) named_barrier_sync(2 * kWarpgroup, 3 + stage);
      stages[stage][t] = produced(i, t);
      named_barrier_arrive(2 * kWarpgroup, 1 + stage);
    } else {
      named_barrier_sync(2 * kWarpgroup, 1 + stage);
      consumed[i * kWarpgroup + t] = stages[stage][(t + 37) % kWarpgroup];
      named_barrier_arrive(2 * kWarpgroup, 3 + stage);
    }
  }
}

using NamedBarrierPipeline = Seeded;

TEST_P(NamedBarrierPipeline, ConsumerSeesEveryIterationOfTheProducer) {
  std::vector<int> consumed(kIterations * kWarpgroup, -1);
  {
    const Declared_buffers declared(consumed);
    quill_platform::launch_kernel(pipeline_kernel, dim3(3), dim3(2 * kWarpgroup), 0, nullptr,
                                  consumed.data());
  }
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (int i = 0; i < kIterations; ++i) {
    for (int t = 0; t < kWarpgroup; ++t) {
      ASSERT_EQ(consumed[i * kWarpgroup + t], produced(i, (t + 37) % kWarpgroup))
          << "iteration " << i << " consumer " << t;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, NamedBarrierPipeline, testing::Values(0, 1, 2, 3, 4));

// Warpgroup 0 waits at __syncthreads, warpgroup 1 at barrier 0 with the
// block's count: it is one barrier, and the exchange across it is ordered.
__global__ void shared_barrier_zero_kernel(int* out) {
  int* values = quill_platform::dynamic_shared_memory<int>();
  const int t = threadIdx.x;
  values[t] = 7 * t + 3;
  if (t < kWarpgroup) {
    __syncthreads();
  } else {
    named_barrier_sync(2 * kWarpgroup, 0);
  }
  out[t] = values[(t + kWarpgroup) % (2 * kWarpgroup)];
}

using BarrierZero = Seeded;

TEST_P(BarrierZero, IsSharedBySyncthreadsAndTheNamedBarrierCalls) {
  std::vector<int> out(2 * kWarpgroup, -1);
  {
    const Declared_buffers declared(out);
    quill_platform::launch_kernel(shared_barrier_zero_kernel, dim3(2), dim3(2 * kWarpgroup),
                                  2 * kWarpgroup * sizeof(int), nullptr, out.data());
  }
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (int t = 0; t < 2 * kWarpgroup; ++t) {
    ASSERT_EQ(out[t], 7 * ((t + kWarpgroup) % (2 * kWarpgroup)) + 3) << "thread " << t;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, BarrierZero, testing::Values(0, 1, 2, 3));

// The odd lanes of warp 1 exit first; the rest of the block exchanges values
// across barrier 7 with the full count. Warp 1 counts once its even lanes
// are there: a warp counts as 32 threads however many of its lanes live.
__global__ void partly_exited_warp_kernel(int* out) {
  int* values = quill_platform::dynamic_shared_memory<int>();
  const int t = threadIdx.x;
  if (t / 32 == 1 && t % 2 == 1) return;
  values[t] = 5 * t + 1;
  named_barrier_sync(kWarpgroup, 7);
  out[t] = values[(t + 32) % kWarpgroup];
}

using PartlyExitedWarp = Seeded;

TEST_P(PartlyExitedWarp, CountsOnceItsLiveLanesArrive) {
  std::vector<int> out(kWarpgroup, -1);
  {
    const Declared_buffers declared(out);
    quill_platform::launch_kernel(partly_exited_warp_kernel, dim3(2), dim3(kWarpgroup),
                                  kWarpgroup * sizeof(int), nullptr, out.data());
  }
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (int t = 0; t < kWarpgroup; ++t) {
    const bool exited = t / 32 == 1 && t % 2 == 1;
    const int source = (t + 32) % kWarpgroup;
    const bool source_exited = source / 32 == 1 && source % 2 == 1;
    if (exited) {
      EXPECT_EQ(out[t], -1) << "thread " << t;
    } else if (source_exited) {
      EXPECT_EQ(static_cast<std::uint32_t>(out[t]), quill_emu::kPoisonWord) << "thread " << t;
    } else {
      EXPECT_EQ(out[t], 5 * source + 1) << "thread " << t;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, PartlyExitedWarp, testing::Values(0, 1, 2, 3));

// ---------------------------------------------------------------------------
// Misuse: faults at the call, and deadlocks reported with what each warp
// waits on.

enum class Misuse {
  id_16,
  negative_id,
  count_not_whole_warps,
  zero_count,
  count_above_block,
  // Lanes 0..15 of warp 0 sync on barrier 1, lanes 16..31 on barrier 2.
  warp_split_between_barriers,
  // Half of warp 0 arrives at barrier 1, the other half syncs on it.
  warp_mixes_arrive_and_sync,
  // Warp 0 counts barrier 1 to 64, warp 1 to 128.
  warps_disagree_on_count,
  // Warp 1 takes a hand-off from warp 0 on barrier 7 and gives one back on
  // the same id: a full and an empty barrier given one id.
  warp_arrives_and_syncs_one_barrier,
  // Warps 0 and 1 sync on barrier 3 with count 128 where 64 was meant;
  // warps 2 and 3 wait at __syncthreads.
  count_too_high,
  // Warpgroup 0 exits; warpgroup 1 waits for it at barrier 5.
  waits_for_exited_warpgroup,
  // Lanes 0..15 of warp 1 sync on barrier 1, lanes 16..31 wait for them in
  // __syncwarp.
  lanes_never_arrive,
  // Warp 1 arrives at barrier 2 without its lane 7, which waits for the
  // warp in __syncwarp.
  arrive_without_a_lane,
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
    case Misuse::id_16:
      named_barrier_sync(64, 16);
      break;
    case Misuse::negative_id:
      named_barrier_arrive(64, -1);
      break;
    case Misuse::count_not_whole_warps:
      named_barrier_sync(100, 1);
      break;
    case Misuse::zero_count:
      named_barrier_arrive(0, 1);
      break;
    case Misuse::count_above_block:
      named_barrier_sync(256, 1);
      break;
    case Misuse::warp_split_between_barriers:
      named_barrier_sync(64, lane < 16 ? 1 : 2);
      break;
    case Misuse::warp_mixes_arrive_and_sync:
      if (lane < 16) {
        named_barrier_arrive(64, 1);
      } else {
        named_barrier_sync(64, 1);
      }
      break;
    case Misuse::warps_disagree_on_count:
      if (warp < 2) named_barrier_sync(warp == 0 ? 64 : 128, 1);
      break;
    case Misuse::warp_arrives_and_syncs_one_barrier:
      if (warp == 0) {
        named_barrier_arrive(64, 7);
        named_barrier_sync(64, 7);
      } else if (warp == 1) {
        named_barrier_sync(64, 7);
        named_barrier_arrive(64, 7);
      }
      break;
    case Misuse::count_too_high:
      if (warp < 2) {
        named_barrier_sync(128, 3);
      } else {
        __syncthreads();
      }
      break;
    case Misuse::waits_for_exited_warpgroup:
      if (t >= kWarpgroup) named_barrier_sync(2 * kWarpgroup, 5);
      break;
    case Misuse::lanes_never_arrive:
      if (warp == 1 && lane >= 16) {
        __syncwarp();
      } else {
        named_barrier_sync(64, 1);
      }
      break;
    case Misuse::arrive_without_a_lane:
      if (warp == 1) {
        if (lane != 7) named_barrier_arrive(64, 2);
        __syncwarp();
      }
      break;
  }
}

struct Misuse_case {
  const char* name;
  Misuse misuse;
  dim3 block;
  std::vector<std::string> report;  // regular expressions, each found in the report
  friend void PrintTo(const Misuse_case& c, std::ostream* os) { *os << c.name; }
};

class NamedBarrierMisuse : public testing::TestWithParam<Misuse_case> {};

TEST_P(NamedBarrierMisuse, FailsTheLaunchWithAReportInsteadOfHanging) {
  const Misuse_case& c = GetParam();
  const quill_emu::Device_error fault = device_fault_of([&] {
    quill_platform::launch_kernel(misuse_kernel, dim3(3), c.block, 0, nullptr, c.misuse,
                                  dim3(1, 0, 0));
  });
  EXPECT_EQ(fault.error, cudaErrorLaunchFailure);
  for (const std::string& pattern : c.report) {
    EXPECT_THAT(fault.report, testing::ContainsRegex(pattern));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NamedBarrierMisuse,
    testing::Values(
        Misuse_case{
            "Id16",
            Misuse::id_16,
            dim3(64),
            {"block \\(1, 0, 0\\) thread 0: named barrier sync with id 16 outside 0\\.\\.15"}},
        Misuse_case{"NegativeId",
                    Misuse::negative_id,
                    dim3(64),
                    {"block \\(1, 0, 0\\) thread 0: named barrier arrive with id -1 outside"}},
        Misuse_case{"CountNotWholeWarps",
                    Misuse::count_not_whole_warps,
                    dim3(128),
                    {"thread 0: named barrier 1 sync with count 100, which is not whole warps"}},
        Misuse_case{"ZeroCount",
                    Misuse::zero_count,
                    dim3(64),
                    {"thread 0: named barrier 1 arrive with count 0, which is not whole warps"}},
        Misuse_case{"CountAboveBlock",
                    Misuse::count_above_block,
                    dim3(128),
                    {"thread 0: named barrier 1 sync with count 256 exceeds the 128 threads of "
                     "the block"}},
        Misuse_case{"WarpSplitBetweenBarriers",
                    Misuse::warp_split_between_barriers,
                    dim3(64),
                    {"block \\(1, 0, 0\\) warp 0: lane 16 executes named barrier 2 sync with "
                     "count 64 while lanes 0x0000ffff of the warp wait at named barrier 1 sync "
                     "with count 64"}},
        Misuse_case{"WarpMixesArriveAndSync",
                    Misuse::warp_mixes_arrive_and_sync,
                    dim3(64),
                    {"warp 0: lane 16 executes named barrier 1 sync with count 64 while lanes "
                     "0x0000ffff of the warp wait at named barrier 1 arrive with count 64"}},
        Misuse_case{"WarpsDisagreeOnCount",
                    Misuse::warps_disagree_on_count,
                    dim3(128),
                    {"warp 1: named barrier 1 sync with count 128 joins barrier 1 while it "
                     "counts to 64 \\(32 arrived\\)"}},
        Misuse_case{"WarpArrivesAndSyncsOneBarrier",
                    Misuse::warp_arrives_and_syncs_one_barrier,
                    dim3(64),
                    {"block \\(1, 0, 0\\) warp [01]: named barrier 7 (arrive|sync) with count 64 "
                     "on a barrier it also (syncs on|arrives at): one id serves two hand-offs"}}),
    Case_name{});

INSTANTIATE_TEST_SUITE_P(
    Deadlocks, NamedBarrierMisuse,
    testing::Values(
        Misuse_case{"CountTooHigh",
                    Misuse::count_too_high,
                    dim3(128),
                    {"deadlock in block \\(1, 0, 0\\)",
                     "warp 0: lanes 0xffffffff wait on named barrier 3 with count 128 \\(64 "
                     "arrived\\)",
                     "warp 1: lanes 0xffffffff wait on named barrier 3 with count 128 \\(64 "
                     "arrived\\)",
                     "warp 2: lanes 0xffffffff wait on __syncthreads"}},
        // A barrier with a count is not released by exits, unlike __syncthreads.
        Misuse_case{"WaitsForExitedWarpgroup",
                    Misuse::waits_for_exited_warpgroup,
                    dim3(2 * kWarpgroup),
                    {"deadlock in block \\(1, 0, 0\\)",
                     "warp 4: lanes 0xffffffff wait on named barrier 5 with count 256 \\(128 "
                     "arrived\\)",
                     "warp 7: lanes 0xffffffff wait on named barrier 5 with count 256 \\(128 "
                     "arrived\\)"}},
        Misuse_case{"LanesNeverArrive",
                    Misuse::lanes_never_arrive,
                    dim3(64),
                    {"deadlock in block \\(1, 0, 0\\)",
                     "warp 0: lanes 0xffffffff wait on named barrier 1 with count 64 \\(32 "
                     "arrived\\)\n",
                     "warp 1: lanes 0x0000ffff wait on named barrier 1 with count 64 \\(32 "
                     "arrived\\); lanes 0xffff0000 of the warp not there",
                     "warp 1: lanes 0xffff0000 wait in __syncwarp"}},
        Misuse_case{"ArriveWithoutALane",
                    Misuse::arrive_without_a_lane,
                    dim3(64),
                    {"deadlock in block \\(1, 0, 0\\)",
                     "warp 1: lanes 0xffffff7f wait on named barrier 2 arrive with count 64 "
                     "\\(0 arrived\\); lanes 0x00000080 of the warp not there",
                     "warp 1: lanes 0x00000080 wait in __syncwarp"}}),
    Case_name{});

}  // namespace
