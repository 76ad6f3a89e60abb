// Launches from several host threads at once. Each launch checks its
// accesses against the device memory of its own start (buffers that other
// threads allocate and free meanwhile come and go), every grid runs whole,
// and the device stays healthy.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "quill_platform/device.h"
#include "test_support.h"

namespace {

constexpr int kHostThreads = 8;
constexpr int kLaunchesPerThread = 40;
constexpr int kBlocks = 16;
constexpr int kBlockThreads = 64;

__global__ void fill_kernel(int* out, int value) {
  out[blockIdx.x * blockDim.x + threadIdx.x] = value + static_cast<int>(blockIdx.x);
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
