// Global memory bounds on the emulated device: a kernel may touch only
// cudaMalloc'd (or declared) memory. Each faulty case copies from a source
// the device must refuse and sees an illegal or misaligned address naming
// block, thread, address and the nearest buffer; the clean case copies from
// inside a buffer and sees no fault.

#include "quill_emu/global_memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quill_emu/race_checks.h"
#include "quill_emu/worker_threads.h"
#include "quill_platform/async_copy.h"
#include "quill_platform/device.h"
#include "test_support.h"

namespace {

struct alignas(16) Chunk {
  std::uint32_t words[4];
};

__global__ void copy_one_kernel(const std::uint8_t* source, Chunk* out) {
  auto* slot = quill_platform::dynamic_shared_memory<Chunk>();
  if (threadIdx.x == 3) {
    quill_emu::cp_async_16(source, slot);
    quill_platform::cp_async_wait_all();
    *out = *slot;
  }
}

constexpr std::size_t kBufferBytes = 256;

struct Bounds_case {
  const char* name;
  // Where the copy reads, given a live 256-byte buffer, one that was freed
  // and a host array.
  const std::uint8_t* (*source)(const std::uint8_t* buffer, const std::uint8_t* freed,
                                const std::uint8_t* host);
  cudaError_t error;
  const char* report;  // regular expression, after "block (1, 0, 0) thread 3: "
  friend void PrintTo(const Bounds_case& c, std::ostream* os) { *os << c.name; }
};

class GlobalMemoryBounds : public testing::TestWithParam<Bounds_case> {};

TEST_P(GlobalMemoryBounds, CopySourceIsCheckedAgainstDeviceMemory) {
  const Bounds_case& c = GetParam();
  Device_buffer<std::uint8_t> buffer(kBufferBytes, 7);
  Device_buffer<Chunk> out(2);
  void* freed = nullptr;
  ASSERT_EQ(cudaMalloc(&freed, kBufferBytes), cudaSuccess);
  ASSERT_EQ(cudaFree(freed), cudaSuccess);
  alignas(16) std::uint8_t host[64] = {};
  const std::uint8_t* source = c.source(buffer.data, static_cast<const std::uint8_t*>(freed), host);
  const quill_emu::Device_error fault = device_fault_of([&] {
    quill_platform::launch_kernel(copy_one_kernel, dim3(2), dim3(32), sizeof(Chunk), nullptr,
                                  source, out.data);
  });
  EXPECT_EQ(fault.error, c.error) << fault.report;
  if (c.error == cudaSuccess) {
    EXPECT_EQ(fault.report, "");
  } else {
    EXPECT_THAT(fault.report, testing::ContainsRegex(std::string("^block \\([01], 0, 0\\) thread "
                                                                 "3: ") +
                                                     c.report));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, GlobalMemoryBounds,
    testing::Values(
        Bounds_case{"InsideTheBuffer",
                    [](const std::uint8_t* b, const std::uint8_t*, const std::uint8_t*) {
                      return b + kBufferBytes - 16;
                    },
                    cudaSuccess, ""},
        Bounds_case{"StraddlesTheEnd",
                    [](const std::uint8_t* b, const std::uint8_t*, const std::uint8_t*) {
                      return b + kBufferBytes;
                    },
                    cudaErrorIllegalAddress,
                    "illegal 16-byte global read at 0x[0-9a-f]+; nearest device memory: cudaMalloc "
                    "allocation [0-9]+ at 0x[0-9a-f]+, 256 bytes; offset 256 \\(16 bytes past its "
                    "end\\)"},
        Bounds_case{
            "BeforeTheStart",
            [](const std::uint8_t* b, const std::uint8_t*, const std::uint8_t*) { return b - 64; },
            cudaErrorIllegalAddress,
            "illegal 16-byte global read .*; offset -64 \\(64 bytes before its start\\)"},
        Bounds_case{
            "FreedBuffer",
            [](const std::uint8_t*, const std::uint8_t* f, const std::uint8_t*) { return f; },
            cudaErrorIllegalAddress, "illegal 16-byte global read at 0x[0-9a-f]+; "},
        Bounds_case{
            "HostArray",
            [](const std::uint8_t*, const std::uint8_t*, const std::uint8_t* h) { return h; },
            cudaErrorIllegalAddress, "illegal 16-byte global read at 0x[0-9a-f]+; "},
        Bounds_case{
            "Misaligned",
            [](const std::uint8_t* b, const std::uint8_t*, const std::uint8_t*) { return b + 4; },
            cudaErrorMisalignedAddress, "cp\\.async source 0x[0-9a-f]+ is not 16-byte aligned"}),
    Case_name{});

// Plain loads and stores of kernel code are checked the same way; the thread
// that faults ends inside the access check, the others of its block at their
// barrier.
enum class Plain {
  load_inside,
  load_past_the_end,
  store_to_host,
  misaligned_load,
  misaligned_after_an_aligned_load,
};

__global__ void plain_access_kernel(Plain plain, int* buffer, int* host) {
  if (threadIdx.x == 3) {
    switch (plain) {
      case Plain::load_inside:
        buffer[1] = buffer[0] + 1;
        break;
      case Plain::load_past_the_end:
        buffer[0] = buffer[kBufferBytes / sizeof(int)];
        break;
      case Plain::store_to_host:
        *host = 1;
        break;
      case Plain::misaligned_load:
        buffer[0] = *reinterpret_cast<const int*>(reinterpret_cast<const char*>(buffer) + 2);
        break;
      case Plain::misaligned_after_an_aligned_load: {
        // The aligned load leaves the buffer as the thread's last hit; the
        // misaligned one after it must not pass as a hit of the same range.
        // The lone lane's __syncwarp keeps the two loads in this order.
        const int first = buffer[1];
        __syncwarp(1u << 3);
        buffer[0] =
            first + *reinterpret_cast<const int*>(reinterpret_cast<const char*>(buffer) + 6);
        break;
      }
    }
  }
  __syncthreads();
}

struct Plain_case {
  const char* name;
  Plain plain;
  cudaError_t error;
  const char* report;
  friend void PrintTo(const Plain_case& c, std::ostream* os) { *os << c.name; }
};

class PlainGlobalAccess : public testing::TestWithParam<Plain_case> {};

TEST_P(PlainGlobalAccess, IsCheckedAgainstDeviceMemory) {
  const Plain_case& c = GetParam();
  if (!quill_emu::device_accesses_instrumented()) {
    GTEST_SKIP() << "the kernels' own loads and stores are not instrumented in this build "
                    "(AddressSanitizer)";
  }
  Device_buffer<int> buffer(kBufferBytes / sizeof(int), 5);
  int host = 0;
  const quill_emu::Device_error fault = device_fault_of([&] {
    quill_platform::launch_kernel(plain_access_kernel, dim3(2), dim3(64), 0, nullptr, c.plain,
                                  buffer.data, &host);
  });
  EXPECT_EQ(fault.error, c.error) << fault.report;
  EXPECT_THAT(fault.report, testing::ContainsRegex(c.report));
  EXPECT_EQ(host, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Accesses, PlainGlobalAccess,
    testing::Values(
        Plain_case{"LoadInside", Plain::load_inside, cudaSuccess, "^$"},
        Plain_case{"LoadPastTheEnd", Plain::load_past_the_end, cudaErrorIllegalAddress,
                   "^block \\([01], 0, 0\\) thread 3: illegal 4-byte global read at "
                   "0x[0-9a-f]+; nearest device memory: cudaMalloc allocation [0-9]+ at "
                   "0x[0-9a-f]+, 256 bytes; offset 256 \\(4 bytes past its end\\)"},
        Plain_case{"StoreToHost", Plain::store_to_host, cudaErrorIllegalAddress,
                   "thread 3: illegal 4-byte global write at 0x[0-9a-f]+"},
        Plain_case{"MisalignedLoad", Plain::misaligned_load, cudaErrorMisalignedAddress,
                   "thread 3: misaligned 4-byte global read at 0x[0-9a-f]+; nearest device "
                   "memory: cudaMalloc allocation [0-9]+ at 0x[0-9a-f]+, 256 bytes; offset 2$"},
        Plain_case{"MisalignedAfterAnAlignedLoad", Plain::misaligned_after_an_aligned_load,
                   cudaErrorMisalignedAddress,
                   "thread 3: misaligned 4-byte global read at 0x[0-9a-f]+; nearest device "
                   "memory: cudaMalloc allocation [0-9]+ at 0x[0-9a-f]+, 256 bytes; offset 6$"}),
    Case_name{});

// A worker remembers the range of its last hit within one launch only: a
// buffer freed after a launch read it is no device memory for the next one,
// even on the worker that read it (a pool of one makes it that worker).
// The read is the launch's last access: the worker's last hit is `source`.
__global__ void read_one_kernel(const int* source, int* out) {
  const int value = source[0];
  if (value < 0) out[0] = value;
}

TEST(GlobalMemoryRanges, ALastHitDoesNotOutliveItsLaunch) {
  if (!quill_emu::device_accesses_instrumented()) {
    GTEST_SKIP() << "the kernel's loads are not instrumented in this build (AddressSanitizer), "
                    "which would read the freed buffer";
  }
  ASSERT_TRUE(quill_emu::set_worker_thread_count(1));
  Device_buffer<int> out(1);
  std::optional<Device_buffer<int>> buffer(std::in_place, kBufferBytes / sizeof(int), 5);
  const int* source = buffer->data;
  EXPECT_EQ(device_fault_of([&] {
              quill_platform::launch_kernel(read_one_kernel, dim3(1), dim3(1), 0, nullptr, source,
                                            out.data);
            }).error,
            cudaSuccess);
  buffer.reset();
  const quill_emu::Device_error fault = device_fault_of([&] {
    quill_platform::launch_kernel(read_one_kernel, dim3(1), dim3(1), 0, nullptr, source, out.data);
  });
  EXPECT_TRUE(quill_emu::set_worker_thread_count(0));
  EXPECT_EQ(fault.error, cudaErrorIllegalAddress) << fault.report;
  EXPECT_THAT(fault.report, testing::HasSubstr("illegal 4-byte global read"));
}

// A declared range is device memory for the launches that start while it is
// declared, and names itself in reports.
__global__ void copy_at_kernel(const std::uint8_t* source) {
  auto* slot = quill_platform::dynamic_shared_memory<Chunk>();
  quill_emu::cp_async_16(source, slot);
  quill_platform::cp_async_wait_all();
}

TEST(DeclaredDeviceMemory, CountsWhileDeclaredAndIsNamedInReports) {
  alignas(16) static std::uint8_t host[128];
  const std::uint64_t handle = quill_emu::declare_device_memory("host table", host, sizeof host);
  EXPECT_EQ(device_fault_of([&] {
              quill_platform::launch_kernel(copy_at_kernel, dim3(1), dim3(1), sizeof(Chunk),
                                            nullptr, host + 112);
            }).error,
            cudaSuccess);
  const quill_emu::Device_error past = device_fault_of([&] {
    quill_platform::launch_kernel(copy_at_kernel, dim3(1), dim3(1), sizeof(Chunk), nullptr,
                                  host + 128);
  });
  EXPECT_EQ(past.error, cudaErrorIllegalAddress);
  EXPECT_THAT(past.report, testing::HasSubstr("nearest device memory: host table at 0x"));
  quill_emu::retire_device_memory(handle);
  EXPECT_EQ(device_fault_of([&] {
              quill_platform::launch_kernel(copy_at_kernel, dim3(1), dim3(1), sizeof(Chunk),
                                            nullptr, host);
            }).error,
            cudaErrorIllegalAddress);
}

}  // namespace
