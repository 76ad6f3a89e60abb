// Launches from several host threads at once, and from a child made by
// fork(). Each launch checks its accesses against the device memory of its
// own start (buffers that other threads allocate and free meanwhile come and
// go), every grid runs whole, and the device stays healthy; a child, which
// has none of the parent's worker threads, runs its launches too.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quill_platform/device.h"
#include "test_support.h"

namespace {

// GCC 12's AddressSanitizer takes no locks of its allocator around fork(),
// unlike glibc's allocator: a child forked while another thread of the
// parent allocates can block in its first allocation, whatever the emulator
// does.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAllocatorSurvivesFork = false;
#else
constexpr bool kAllocatorSurvivesFork = true;
#endif

constexpr int kHostThreads = 8;
constexpr int kLaunchesPerThread = 40;
constexpr int kBlocks = 16;
constexpr int kBlockThreads = 64;

__global__ void fill_kernel(int* out, int value) {
  out[blockIdx.x * blockDim.x + threadIdx.x] = value + static_cast<int>(blockIdx.x);
}

// One launch of fill_kernel on a fresh buffer; whether every element is right.
bool fill_and_check(int value) {
  const Device_buffer<int> out(kBlocks * kBlockThreads, -1);
  quill_platform::launch_kernel(fill_kernel, dim3(kBlocks), dim3(kBlockThreads), 0, nullptr,
                                out.data, value);
  const std::vector<int> got = out.to_host();
  for (int i = 0; i < kBlocks * kBlockThreads; ++i) {
    if (got[i] != value + i / kBlockThreads) return false;
  }
  return cudaDeviceSynchronize() == cudaSuccess;
}

// Forks; the child launches and exits with 0 when its grid ran whole. A hang
// ends it by SIGALRM instead of hanging the test.
int exit_status_of_forked_launch() {
  const pid_t child = fork();
  if (child == 0) {
    alarm(30);
    _exit(fill_and_check(7) ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(HostThreads, ForkedChildLaunchesAfterTheParentDid) {
  ASSERT_TRUE(fill_and_check(1));  // the parent's worker threads exist now
  EXPECT_EQ(exit_status_of_forked_launch(), 0);
  EXPECT_TRUE(fill_and_check(2));
}

TEST(HostThreads, ForkWhileAnotherThreadLaunches) {
  if (!kAllocatorSurvivesFork) {
    GTEST_SKIP() << "the sanitizer's allocator may be locked by the launching thread at the fork";
  }
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread launcher([&] {
    while (!stop.load()) {
      if (!fill_and_check(3)) ++wrong;
    }
  });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(exit_status_of_forked_launch(), 0) << "fork " << i;
  stop.store(true);
  launcher.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(HostThreads, ConcurrentLaunchesEachRunTheirWholeGridOnTheirOwnMemory) {
  std::vector<int> wrong_launches(kHostThreads, 0);
  std::vector<std::thread> hosts;
  for (int h = 0; h < kHostThreads; ++h) {
    hosts.emplace_back([h, &wrong_launches] {
      for (int l = 0; l < kLaunchesPerThread; ++l) {
        const int value = h * 1000 + l * 16;
        const Device_buffer<int> out(kBlocks * kBlockThreads, -1);
        quill_platform::launch_kernel(fill_kernel, dim3(kBlocks), dim3(kBlockThreads), 0, nullptr,
                                      out.data, value);
        const std::vector<int> got = out.to_host();
        for (int i = 0; i < kBlocks * kBlockThreads; ++i) {
          if (got[i] != value + i / kBlockThreads) {
            ++wrong_launches[h];
            break;
          }
        }
      }
    });
  }
  for (std::thread& host : hosts) host.join();
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << quill_emu::device_error().report;
  EXPECT_EQ(wrong_launches, std::vector<int>(kHostThreads, 0));
  quill_emu::reset_device();
}

}  // namespace
