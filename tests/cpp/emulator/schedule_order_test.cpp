// The order in which the emulated device runs a block's threads: first in,
// first out by default, pseudo-random and replayable under a schedule seed,
// which is what exposes a missing barrier between a writer and a reader.

#include "quill_emu/schedule_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <ostream>
#include <vector>

#include "quill_platform/device.h"
#include "test_support.h"

namespace {

constexpr int kThreads = 64;
constexpr int kBlocks = 4;

class ScheduleOrder : public testing::Test {
 protected:
  void SetUp() override { (void)cudaGetLastError(); }
  void TearDown() override { quill_emu::set_schedule_seed(0); }
};

struct Orders {
  std::vector<int> start;          // per block, the threads in the order they started
  std::vector<int> after_barrier;  // and in the order they left the barrier
};

// The threads of a block run on one OS thread, so a per-block counter needs
// no atomics.
__global__ void record_order_kernel(int* start, int* after_barrier, int* counters) {
  const int b = blockIdx.x;
  start[b * kThreads + counters[2 * b]++] = threadIdx.x;
  __syncthreads();
  after_barrier[b * kThreads + counters[2 * b + 1]++] = threadIdx.x;
}

Orders record_orders(std::uint64_t seed) {
  quill_emu::set_schedule_seed(seed);
  Orders orders{std::vector<int>(kBlocks * kThreads, -1), std::vector<int>(kBlocks * kThreads, -1)};
  std::vector<int> counters(2 * kBlocks, 0);
  {
    const Declared_buffers declared(orders.start, orders.after_barrier, counters);
    quill_platform::launch_kernel(record_order_kernel, dim3(kBlocks), dim3(kThreads), 0, nullptr,
                                  orders.start.data(), orders.after_barrier.data(),
                                  counters.data());
  }
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  return orders;
}

std::vector<int> block_part(const std::vector<int>& all, int block) {
  return std::vector<int>(all.begin() + block * kThreads, all.begin() + (block + 1) * kThreads);
}

bool is_permutation_of_threads(std::vector<int> order) {
  std::sort(order.begin(), order.end());
  std::vector<int> threads(kThreads);
  std::iota(threads.begin(), threads.end(), 0);
  return order == threads;
}

TEST_F(ScheduleOrder, WithoutASeedThreadsStartInLinearOrder) {
  const Orders orders = record_orders(0);
  std::vector<int> linear(kThreads);
  std::iota(linear.begin(), linear.end(), 0);
  for (int b = 0; b < kBlocks; ++b) EXPECT_EQ(block_part(orders.start, b), linear) << "block " << b;
}

TEST_F(ScheduleOrder, ASeedGivesEachBlockItsOwnOrderAndTheSameOnEveryRun) {
  const Orders first = record_orders(7);
  const Orders again = record_orders(7);
  const Orders other_seed = record_orders(8);
  const Orders fifo = record_orders(0);
  EXPECT_EQ(first.start, again.start);
  EXPECT_EQ(first.after_barrier, again.after_barrier);
  EXPECT_NE(first.start, other_seed.start);
  for (int b = 0; b < kBlocks; ++b) {
    SCOPED_TRACE(testing::Message() << "block " << b);
    EXPECT_TRUE(is_permutation_of_threads(block_part(first.start, b)));
    EXPECT_TRUE(is_permutation_of_threads(block_part(first.after_barrier, b)));
    EXPECT_NE(block_part(first.start, b), block_part(fifo.start, b));
    EXPECT_NE(block_part(first.after_barrier, b), block_part(fifo.after_barrier, b));
    if (b > 0) {
      EXPECT_NE(block_part(first.start, b), block_part(first.start, 0));
    }
  }
}

// ---------------------------------------------------------------------------
// Thread t writes slot t, and thread t + distance reads it (threads below
// `distance` read their own slot), with or without a barrier between.

__host__ __device__ int written(int t) { return 11 * t + 5; }

__global__ void neighbour_read_kernel(int distance, bool barrier, int* out) {
  int* slots = quill_platform::dynamic_shared_memory<int>();
  const int t = threadIdx.x;
  slots[t] = written(t);
  if (barrier) __syncthreads();
  out[t] = slots[t >= distance ? t - distance : t];
}

struct Layout_case {
  const char* name;
  int distance;
  friend void PrintTo(const Layout_case& c, std::ostream* os) { *os << c.name; }
};

class MissingBarrier : public testing::TestWithParam<Layout_case> {
 protected:
  void SetUp() override { (void)cudaGetLastError(); }
  void TearDown() override { quill_emu::set_schedule_seed(0); }

  // Runs the kernel under `seed` and counts the reads that saw the poison
  // instead of the writer's value; any other wrong value fails the test.
  int poisoned_reads(std::uint64_t seed, bool barrier) {
    // Without the barrier the race detector reports the race under every
    // seed (race_test.cpp); here what the reads see.
    std::optional<Race_checks_off> racy_on_purpose;
    if (!barrier) racy_on_purpose.emplace();
    quill_emu::set_schedule_seed(seed);
    const int distance = GetParam().distance;
    std::vector<int> out(kThreads, -1);
    {
      const Declared_buffers declared(out);
      quill_platform::launch_kernel(neighbour_read_kernel, dim3(1), dim3(kThreads),
                                    kThreads * sizeof(int), nullptr, distance, barrier, out.data());
    }
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    int poisoned = 0;
    for (int t = 0; t < kThreads; ++t) {
      if (static_cast<std::uint32_t>(out[t]) == quill_emu::kPoisonWord) {
        ++poisoned;
      } else {
        EXPECT_EQ(out[t], written(t >= distance ? t - distance : t)) << "thread " << t;
      }
    }
    return poisoned;
  }
};

TEST_P(MissingBarrier, GoesUnnoticedInFirstInFirstOutOrder) {
  EXPECT_EQ(poisoned_reads(0, false), 0);
}

TEST_P(MissingBarrier, IsCaughtUnderOneOfAHandfulOfSeeds) {
  int catching_seeds = 0;
  for (std::uint64_t seed = 1; seed <= 5; ++seed) catching_seeds += poisoned_reads(seed, false) > 0;
  EXPECT_GT(catching_seeds, 0);
}

TEST_P(MissingBarrier, WithTheBarrierEverySeedReadsTheWrittenValues) {
  for (std::uint64_t seed = 0; seed <= 5; ++seed) {
    EXPECT_EQ(poisoned_reads(seed, true), 0) << "seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, MissingBarrier,
                         testing::Values(Layout_case{"PreviousThread", 1},
                                         Layout_case{"PreviousWarp", 32}),
                         Case_name{});

}  // namespace
