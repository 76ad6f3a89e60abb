// __syncthreads on the emulated device: it orders shared-memory writes and
// reads across all threads of a block, and threads that have exited no
// longer hold it up.

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "quill_platform/device.h"
#include "test_support.h"

namespace {

constexpr int kThreads = 256;

// A shared-memory tree reduction: eight phases, each reading what other
// threads (of other warps, in the first phases) wrote in the one before.
__global__ void tree_sum_kernel(const int* input, int* sums) {
  int* partial = quill_platform::dynamic_shared_memory<int>();
  const int t = threadIdx.x;
  partial[t] = input[blockIdx.x * kThreads + t];
  __syncthreads();
  for (int stride = kThreads / 2; stride >= 1; stride /= 2) {
    if (t < stride) partial[t] += partial[t + stride];
    __syncthreads();
  }
  // Every thread reads the total, so a thread that ran ahead would be seen.
  sums[blockIdx.x * kThreads + t] = partial[0];
}

TEST(SyncThreads, OrdersTheWritesAndReadsOfATreeReduction) {
  constexpr int kBlocks = 4;
  std::vector<int> input(kBlocks * kThreads);
  for (int i = 0; i < kBlocks * kThreads; ++i) input[i] = (i * 7919) % 1000 - 300;
  std::vector<int> sums(kBlocks * kThreads, 0);
  {
    const Declared_buffers declared(input, sums);
    quill_platform::launch_kernel(tree_sum_kernel, dim3(kBlocks), dim3(kThreads),
                                  kThreads * sizeof(int), nullptr, input.data(), sums.data());
  }
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (int b = 0; b < kBlocks; ++b) {
    const int expected =
        std::accumulate(input.begin() + b * kThreads, input.begin() + (b + 1) * kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(sums[b * kThreads + t], expected) << "block " << b << " thread " << t;
    }
  }
}

enum class Leavers { lower_half, upper_half, odd_threads, all_but_warp_3, all_but_last_thread };

__host__ __device__ bool leaves_early(Leavers leavers, int t) {
  switch (leavers) {
    case Leavers::lower_half:
      return t < kThreads / 2;
    case Leavers::upper_half:
      return t >= kThreads / 2;
    case Leavers::odd_threads:
      return t % 2 == 1;
    case Leavers::all_but_warp_3:
      return t / 32 != 3;
    case Leavers::all_but_last_thread:
      return t != kThreads - 1;
  }
  return false;
}

// The threads that stay exchange values across two barriers: each reads what
// the next staying thread wrote, then the slot is overwritten and read again.
__global__ void early_exit_kernel(Leavers leavers, int* out) {
  int* values = quill_platform::dynamic_shared_memory<int>();
  const int t = threadIdx.x;
  if (leaves_early(leavers, t)) return;
  int next = (t + 1) % kThreads;
  while (leaves_early(leavers, next)) next = (next + 1) % kThreads;
  values[t] = 10 * t + 1;
  __syncthreads();
  const int first = values[next];
  __syncthreads();
  values[t] = 10 * t + 2;
  __syncthreads();
  out[t] = first * 100000 + values[next];
}

struct Early_exit_case {
  const char* name;
  Leavers leavers;
  friend void PrintTo(const Early_exit_case& c, std::ostream* os) { *os << c.name; }
};

class SyncThreadsAfterEarlyExit : public testing::TestWithParam<Early_exit_case> {};

TEST_P(SyncThreadsAfterEarlyExit, CompletesWithTheRemainingThreads) {
  const Leavers leavers = GetParam().leavers;
  std::vector<int> out(kThreads, -1);
  {
    const Declared_buffers declared(out);
    quill_platform::launch_kernel(early_exit_kernel, dim3(2), dim3(kThreads),
                                  kThreads * sizeof(int), nullptr, leavers, out.data());
  }
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    if (leaves_early(leavers, t)) {
      EXPECT_EQ(out[t], -1);
      continue;
    }
    int next = (t + 1) % kThreads;
    while (leaves_early(leavers, next)) next = (next + 1) % kThreads;
    EXPECT_EQ(out[t], (10 * next + 1) * 100000 + 10 * next + 2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Leavers, SyncThreadsAfterEarlyExit,
    testing::Values(Early_exit_case{"LowerHalf", Leavers::lower_half},
                    // These leave after the others already wait at the barrier.
                    Early_exit_case{"UpperHalf", Leavers::upper_half},
                    Early_exit_case{"OddThreads", Leavers::odd_threads},
                    Early_exit_case{"AllButWarp3", Leavers::all_but_warp_3},
                    Early_exit_case{"AllButLastThread", Leavers::all_but_last_thread}),
    Case_name{});

}  // namespace
