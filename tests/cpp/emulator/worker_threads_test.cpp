// The OS threads that run a grid's blocks: as many as the process may use by
// default (its CPU affinity, not the machine's core count), settable, and
// never more at once than set.

#include "quill_emu/worker_threads.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <set>
#include <thread>
#include <vector>

#include "quill_platform/device.h"
#include "test_support.h"

namespace {

constexpr int kBlocks = 64;

class WorkerThreads : public testing::Test {
 protected:
  void SetUp() override { (void)cudaGetLastError(); }
  void TearDown() override { quill_emu::set_worker_thread_count(0); }
};

// Each block records the OS thread it ran on; one writer per slot.
__global__ void record_worker_kernel(std::thread::id* worker) {
  if (threadIdx.x == 0) worker[blockIdx.x] = std::this_thread::get_id();
}

std::set<std::thread::id> workers_of_a_grid() {
  const Device_buffer<std::thread::id> device_worker(kBlocks);
  quill_platform::launch_kernel(record_worker_kernel, dim3(kBlocks), dim3(32), 0, nullptr,
                                device_worker.data);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<std::thread::id> worker = device_worker.to_host();
  const std::set<std::thread::id> distinct(worker.begin(), worker.end());
  EXPECT_EQ(distinct.count(std::thread::id{}), 0u) << "a block did not run";
  return distinct;
}

TEST_F(WorkerThreads, AGridRunsOnAtMostTheSetNumberOfThreads) {
  for (unsigned count : {1u, 2u, 5u}) {
    quill_emu::set_worker_thread_count(count);
    EXPECT_EQ(quill_emu::worker_thread_count(), count);
    const std::set<std::thread::id> used = workers_of_a_grid();
    EXPECT_LE(used.size(), count);
    EXPECT_EQ(used.count(std::this_thread::get_id()), 0u)
        << "blocks run on the pool, not the caller";
  }
}

TEST_F(WorkerThreads, DefaultFollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  quill_emu::set_worker_thread_count(0);
  EXPECT_EQ(quill_emu::worker_thread_count(), static_cast<unsigned>(CPU_COUNT(&saved)));

  // One CPU allowed, as under `taskset -c <cpu>`: one worker, whatever the
  // machine has.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(quill_emu::available_cpu_count(), 1u);
  quill_emu::set_worker_thread_count(0);
  EXPECT_EQ(quill_emu::worker_thread_count(), 1u);
  EXPECT_EQ(workers_of_a_grid().size(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
}

}  // namespace
