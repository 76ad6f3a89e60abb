// Launches from several host threads at once, and from a child made by
// fork(). Each launch checks its accesses against the device memory of its
// own start (buffers that other threads allocate and free meanwhile come and
// go), every grid runs whole, and the device stays healthy; a child, which
// has none of the parent's worker threads, runs its launches too.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "quill_emu/device_properties.h"
#include "quill_emu/execution.h"
#include "quill_emu/faults.h"
#include "quill_emu/worker_threads.h"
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

// The pool size the parent set is the child's too, however many CPUs the
// child would otherwise take.
TEST(HostThreads, ForkedChildKeepsThePoolSizeTheParentSet) {
  const unsigned size = quill_emu::available_cpu_count() == 3 ? 4 : 3;
  ASSERT_TRUE(quill_emu::set_worker_thread_count(size));
  ASSERT_TRUE(fill_and_check(3));
  const pid_t child = fork();
  if (child == 0) {
    alarm(30);
    const bool launched = fill_and_check(4);
    _exit(launched && quill_emu::worker_thread_count() == size ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(quill_emu::set_worker_thread_count(0));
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

// What a child of fork() needs of every lock of the emulator: allocation
// (the allocations and the memory registry), the sticky error, the runtime
// state (device properties, per-kernel shared-memory limits) and a launch
// (the worker pool). A lock that the fork copied while another thread held
// it never comes free in the child, whose call then hangs until the alarm.
int exit_status_of_forked_use_of_every_lock() {
  const pid_t child = fork();
  if (child == 0) {
    alarm(5);
    void* memory = nullptr;
    bool ok = cudaMalloc(&memory, 64) == cudaSuccess && cudaFree(memory) == cudaSuccess;
    ok = ok && quill_emu::device_error().error == cudaSuccess;
    ok = ok && quill_emu::device_properties().multiprocessor_count > 0;
    ok = ok && cudaFuncSetAttribute(fill_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 0) ==
                   cudaSuccess;
    _exit(ok && fill_and_check(7) ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(HostThreads, ForkWhileOtherThreadsHoldEachOfTheEmulatorsLocks) {
  if (!kAllocatorSurvivesFork) {
    GTEST_SKIP() << "the sanitizer's allocator may be locked by another thread at the fork";
  }
  ASSERT_TRUE(fill_and_check(1));  // the worker pool exists
  // Each thread spends most of its time inside one of the locks, so that a
  // fork handler that left one out forks with it held, over these forks,
  // all but surely.
  constexpr int kForks = 40;
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  const std::vector<std::function<bool()>> holders = {
      [] {
        void* memory = nullptr;
        return cudaMalloc(&memory, 256) == cudaSuccess && cudaFree(memory) == cudaSuccess;
      },
      [] { return quill_emu::device_error().error == cudaSuccess; },
      [] { return quill_emu::device_properties().multiprocessor_count > 0; },
      [] {
        return cudaFuncSetAttribute(fill_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 0) ==
               cudaSuccess;
      },
      [] { return fill_and_check(3); },
  };
  std::vector<std::thread> threads;
  for (const auto& hold : holders) {
    threads.emplace_back([&stop, &wrong, hold] {
      while (!stop.load()) {
        if (!hold()) ++wrong;
      }
    });
  }
  int failed_fork = -1;
  int status = 0;
  for (int i = 0; i < kForks && failed_fork < 0; ++i) {
    status = exit_status_of_forked_use_of_every_lock();
    if (status != 0) failed_fork = i;
  }
  stop.store(true);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed_fork, -1) << "the child of fork " << failed_fork << " ended with status "
                             << status << " (142: it hung on a lock)";
  EXPECT_EQ(wrong.load(), 0);
}

// Whether a launch of `function` with `bytes` of dynamic shared memory is
// refused for them (cudaErrorInvalidValue), as the function's limit below
// `bytes` makes it. Refused launches run nothing, so the body is never used.
bool refused_with(const void* function, std::size_t bytes) {
  const quill_emu::Launch launch{function, dim3(1),
                                 dim3(32), bytes,
                                 nullptr,  quill_emu::Kernel_body{nullptr, [](void*) {}, 0}};
  quill_emu::run_launch(launch);
  return cudaGetLastError() == cudaErrorInvalidValue;
}

TEST(HostThreads, PerKernelSharedMemoryLimitsSetAndReadFromManyThreads) {
  // The limits live in one table for all functions (the attribute takes any
  // function address; these are addresses of an array). The threads start
  // together and raise the limits of their own functions, each time also
  // launching some of their earlier functions with 16 bytes past their
  // limits, which must be refused, while the others insert. Then every limit must
  // be there: a limit lost or torn by an unguarded insertion leaves the
  // default (48 KB), above every limit set here, and the launch runs.
  constexpr int kHosts = 8;
  constexpr int kFunctionsPerHost = 20000;
  constexpr int kLookupsPerInsertion = 4;
  static std::array<char, kHosts * kFunctionsPerHost> functions;
  auto limit = [](int f) { return 16 * (f % 1000); };
  std::atomic<int> waiting{kHosts};
  std::vector<int> wrong(kHosts, 0);
  std::vector<std::thread> hosts;
  for (int h = 0; h < kHosts; ++h) {
    hosts.emplace_back([&, h] {
      --waiting;
      while (waiting.load() > 0) {
      }
      for (int f = 0; f < kFunctionsPerHost; ++f) {
        const void* function = &functions[h * kFunctionsPerHost + f];
        if (cudaFuncSetAttribute(function, cudaFuncAttributeMaxDynamicSharedMemorySize, limit(f)) !=
            cudaSuccess) {
          ++wrong[h];
        }
        for (int k = 1; k <= kLookupsPerInsertion; ++k) {
          const int earlier = f * k / (kLookupsPerInsertion + 1);
          if (!refused_with(&functions[h * kFunctionsPerHost + earlier], limit(earlier) + 16)) {
            ++wrong[h];
          }
        }
      }
    });
  }
  for (std::thread& host : hosts) host.join();
  EXPECT_EQ(wrong, std::vector<int>(kHosts, 0));
  int lost = 0;
  for (int i = 0; i < kHosts * kFunctionsPerHost; ++i) {
    if (!refused_with(&functions[i], limit(i % kFunctionsPerHost) + 16)) ++lost;
  }
  EXPECT_EQ(lost, 0) << "functions whose limit was lost";
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << quill_emu::device_error().report;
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
