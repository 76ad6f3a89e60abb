// Launches on the emulated device: geometry and arguments as the kernel sees
// them, the configuration checks with the CUDA runtime's codes and wording,
// the last-error protocol, device printf, and what a launch costs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quill_emu/race_checks.h"
#include "quill_platform/device.h"
#include "test_support.h"

namespace {

// ---------------------------------------------------------------------------
// Geometry and arguments.

struct Thread_record {
  dim3 thread_idx{0, 0, 0};
  dim3 block_idx{0, 0, 0};
  dim3 block_dim{0, 0, 0};
  dim3 grid_dim{0, 0, 0};
  // Stays 0 where no thread filed a record and goes past 1 where several did, so checking for
  // exactly 1 catches both. A plain increment is enough, because correct indices give each slot a
  // single writer.
  int runs = 0;
};

// Each thread files its record in the slot its own indices name; a thread
// whose indices are out of range files nothing, which leaves a slot empty.
__global__ void record_indices_kernel(Thread_record* records) {
  // The indices are unsigned, so upper bounds alone keep the slot computed below inside the
  // buffer, which has one record for each thread of the grid.
  if (threadIdx.x >= blockDim.x || threadIdx.y >= blockDim.y || threadIdx.z >= blockDim.z ||
      blockIdx.x >= gridDim.x || blockIdx.y >= gridDim.y || blockIdx.z >= gridDim.z) {
    return;
  }
  // Slots run with x fastest, then y, then z, block after block. In the 3x2x2 grid of 8x4x2 blocks
  // a block has 64 threads; block (2, 1, 0) is number 2 + 3 * 1 = 5, thread (7, 3, 1) is number 7
  // + 8 * (3 + 4 * 1) = 63, and the slot is 5 * 64 + 63 = 383. The host test relies on this order
  // when it walks the records.
  const unsigned threads = blockDim.x * blockDim.y * blockDim.z;
  const unsigned block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  const unsigned thread = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  Thread_record& record = records[block * threads + thread];
  record.thread_idx = threadIdx;
  record.block_idx = blockIdx;
  record.block_dim = blockDim;
  record.grid_dim = gridDim;
  ++record.runs;
}

struct Geometry {
  const char* name;
  dim3 grid;
  dim3 block;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
  // bytes of the struct.
  friend void PrintTo(const Geometry& c, std::ostream* os) { *os << c.name; }
};

class LaunchGeometry : public Emulated_device_param_test<Geometry> {};

TEST_P(LaunchGeometry, EveryThreadOfEveryBlockRunsOnceWithItsIndices) {
  const dim3 grid = GetParam().grid;
  const dim3 block = GetParam().block;
  const unsigned threads = block.x * block.y * block.z;
  // The braces widen grid.x first, so that the rest of the product is computed in std::size_t.
  // Each record starts with runs at 0, which is what an unfiled slot is recognised by.
  std::vector<Thread_record> records(std::size_t{grid.x} * grid.y * grid.z * threads);
  {
    // The inner scope ends the declaration right after the launch; the host reads the records only
    // once it is gone.
    const Declared_buffers declared(records);
    quill_platform::launch_kernel(record_indices_kernel, grid, block, 0, nullptr, records.data());
  }
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);

  // Advances once per innermost step. With z outermost and x innermost the loops visit the records
  // in the kernel's own numbering, so the index needs no second formula; reordering the loops
  // would break the match.
  std::size_t slot = 0;
  for (unsigned bz = 0; bz < grid.z; ++bz) {
    for (unsigned by = 0; by < grid.y; ++by) {
      for (unsigned bx = 0; bx < grid.x; ++bx) {
        for (unsigned tz = 0; tz < block.z; ++tz) {
          for (unsigned ty = 0; ty < block.y; ++ty) {
            for (unsigned tx = 0; tx < block.x; ++tx, ++slot) {
              const Thread_record& r = records[slot];
              SCOPED_TRACE(testing::Message()
                           << "block (" << bx << ", " << by << ", " << bz << ") thread (" << tx
                           << ", " << ty << ", " << tz << ")");
              // Checked first, since the indices of a slot nobody filed mean nothing. ASSERT
              // leaves the test at the first bad slot, which keeps one misplaced record from
              // producing a failure for each thread of the grid.
              ASSERT_EQ(r.runs, 1);
              ASSERT_EQ(r.thread_idx, dim3(tx, ty, tz));
              ASSERT_EQ(r.block_idx, dim3(bx, by, bz));
              ASSERT_EQ(r.block_dim, block);
              ASSERT_EQ(r.grid_dim, grid);
            }
          }
        }
      }
    }
  }
}

// The 45 threads of the 5x3x3 block make a warp of 32 and one of 13. The 2x8x64 block reaches 1024
// threads with z at 64, both the largest values the configuration tests below accept.
INSTANTIATE_TEST_SUITE_P(
    Shapes, LaunchGeometry,
    testing::Values(Geometry{"SingleThread", dim3(1), dim3(1)},
                    Geometry{"Grid3x2x2Block8x4x2", dim3(3, 2, 2), dim3(8, 4, 2)},
                    // 45 threads: the second warp is partial.
                    Geometry{"Grid2x3x4Block5x3x3", dim3(2, 3, 4), dim3(5, 3, 3)},
                    Geometry{"Block1024", dim3(2), dim3(1024)},
                    Geometry{"Block2x8x64", dim3(1, 1, 2), dim3(2, 8, 64)}),
    Case_name{});

// Mixes sizes and alignments, so that an argument copied at a wrong offset or cut short shows: the
// double after an int normally brings padding, and tag is filled to its last byte by "quill" and
// its terminator.
struct Kernel_args {
  int base;
  double scale;
  const int* table;
  std::int64_t wide;
  char tag[6];
};

// Each thread changes its own copy of `args`; after the barrier every thread
// must still see only its own change.
__global__ void by_value_kernel(Kernel_args args, int extra, Kernel_args* seen, int* sums) {
  const int t = threadIdx.x;
  // The snapshot has to come before the change below, as it shows the arguments as they arrived.
  seen[t] = args;
  args.base += t + extra;
  // No thread reads its sum until all have added to their args. Were the copy shared, the
  // additions of the other threads would show in it; with a copy each, thread 5 stores 7 + 5 + 100
  // = 112.
  __syncthreads();
  sums[t] = args.base;
}

TEST(LaunchArguments, ArriveByValueAndEachThreadOwnsItsCopy) {
  constexpr int kThreads = 64;
  const int table[] = {11, 22, 33};
  // 1 << 40 has no bits set in its low 32, so a value truncated to 32 bits would arrive as 0.
  Kernel_args args{7, 2.5, table, std::int64_t{1} << 40, "quill"};
  std::vector<Kernel_args> seen(kThreads);
  std::vector<int> sums(kThreads, -1);
  {
    const Declared_buffers declared(seen, sums);
    quill_platform::launch_kernel(by_value_kernel, dim3(1), dim3(kThreads), 0, nullptr, args, 100,
                                  seen.data(), sums.data());
  }
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(args.base, 7) << "the caller's argument changed";
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(seen[t].base, 7);
    EXPECT_EQ(seen[t].scale, 2.5);
    // Compares the address only. The kernel does not dereference table, which is why the array is
    // not among the declared buffers.
    EXPECT_EQ(seen[t].table, table);
    EXPECT_EQ(seen[t].wide, std::int64_t{1} << 40);
    EXPECT_STREQ(seen[t].tag, "quill");
    EXPECT_EQ(sums[t], 7 + t + 100);
  }
}

// ---------------------------------------------------------------------------
// Launch configuration.

// Every thread that runs marks its block.
__global__ void mark_blocks_kernel(int* ran) {
  // All threads of a block store the same 1 in the same element, so neither their order nor the
  // block's size affects the result.
  ran[blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z)] = 1;
}

// Serves both the refused and the accepted cases, which meet at the same limits from either side.
struct Configuration {
  const char* name;
  dim3 grid;
  dim3 block;
  friend void PrintTo(const Configuration& c, std::ostream* os) { *os << c.name; }
};

class RefusedConfiguration : public Emulated_device_param_test<Configuration> {};

TEST_P(RefusedConfiguration, IsInvalidConfigurationAndRunsNothing) {
  // One int is enough for any grid here, because no block may run; block (0, 0, 0) would be the
  // one to set it.
  int ran = 0;
  {
    const Declared_buffers declared(ran);
    quill_platform::launch_kernel(mark_blocks_kernel, GetParam().grid, GetParam().block, 0, nullptr,
                                  &ran);
  }
  // Kept in a variable because reading the last error also clears it, and both the code and its
  // text are checked.
  const cudaError_t error = cudaGetLastError();
  EXPECT_EQ(error, cudaErrorInvalidConfiguration);
  EXPECT_STREQ(cudaGetErrorString(error), "invalid configuration argument");
  EXPECT_EQ(ran, 0);
}

// Some cases isolate one rule: 33x32 has extents that are fine singly but 1056 threads, and
// BlockZ65 has just 65 threads but a z beyond 64. The grid cases are zero or one past the largest
// extent, 2^31 - 1 in x and 65535 in y and z.
INSTANTIATE_TEST_SUITE_P(Limits, RefusedConfiguration,
                         testing::Values(Configuration{"GridXZero", dim3(0, 1, 1), dim3(32)},
                                         Configuration{"GridYZero", dim3(1, 0, 1), dim3(32)},
                                         Configuration{"GridZZero", dim3(1, 1, 0), dim3(32)},
                                         Configuration{"BlockXZero", dim3(1), dim3(0, 1, 1)},
                                         Configuration{"BlockYZero", dim3(1), dim3(32, 0, 1)},
                                         Configuration{"BlockZZero", dim3(1), dim3(32, 1, 0)},
                                         Configuration{"Block1025Threads", dim3(1), dim3(1025)},
                                         Configuration{"Block33x32Threads", dim3(1), dim3(33, 32)},
                                         Configuration{"BlockX2048", dim3(1), dim3(2048, 1, 1)},
                                         Configuration{"BlockZ65", dim3(1), dim3(1, 1, 65)},
                                         Configuration{"GridX2Pow31", dim3(2147483648u), dim3(1)},
                                         Configuration{"GridY65536", dim3(1, 65536, 1), dim3(1)},
                                         Configuration{"GridZ65536", dim3(1, 1, 65536), dim3(1)}),
                         Case_name{});

class AcceptedConfiguration : public Emulated_device_param_test<Configuration> {};

TEST_P(AcceptedConfiguration, RunsEveryBlock) {
  const dim3 grid = GetParam().grid;
  std::vector<int> ran(std::size_t{grid.x} * grid.y * grid.z, 0);
  {
    const Declared_buffers declared(ran);
    quill_platform::launch_kernel(mark_blocks_kernel, grid, GetParam().block, 0, nullptr,
                                  ran.data());
  }
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  // std::count returns a signed number, hence the cast of the size. Equality means that no element
  // kept its initial 0.
  EXPECT_EQ(std::count(ran.begin(), ran.end(), 1), static_cast<long>(ran.size()));
}

// The block cases reach 1024 threads in three shapes: 1024, 32 * 32 and 16 * 64. The grid case is
// one below the refused 65536.
INSTANTIATE_TEST_SUITE_P(Limits, AcceptedConfiguration,
                         testing::Values(Configuration{"Block1024", dim3(1), dim3(1024)},
                                         Configuration{"Block32x32", dim3(1), dim3(32, 32)},
                                         Configuration{"BlockZ64", dim3(1), dim3(16, 1, 64)},
                                         Configuration{"GridY65535", dim3(1, 65535, 1), dim3(1)}),
                         Case_name{});

// Distinct functions, because the shared-memory limit is an attribute of each.
template <int Variant>
__global__ void dynamic_smem_kernel(std::size_t bytes, int* ran) {
  char* smem = quill_platform::dynamic_shared_memory<char>();
  // A single thread per block writes, so the stores below do not race within the block.
  if (threadIdx.x != 0) return;
  smem[0] = 1;
  // Touches the last byte requested, to show that the whole size is usable. It needs bytes to be
  // at least 1, since 0 would wrap around to a huge index.
  smem[bytes - 1] = 2;
  *ran = 1;
}

// Launches a dynamic_smem_kernel with `bytes` of dynamic shared memory and
// returns the launch's error; `ran` tells whether the kernel ran.
template <int Variant>
cudaError_t launch_with_smem(std::size_t bytes, bool* ran) {
  // Starts at 0 on each call, so the result tells of this launch alone even when the caller reuses
  // its bool.
  int flag = 0;
  {
    const Declared_buffers declared(flag);
    quill_platform::launch_kernel(dynamic_smem_kernel<Variant>, dim3(2), dim3(32), bytes, nullptr,
                                  bytes, &flag);
  }
  *ran = flag == 1;
  // Reading clears the error, so the next call in the same test reports its own launch and not
  // this one.
  return cudaGetLastError();
}

constexpr std::size_t kKiB = 1024;

using DynamicSharedMemory = Emulated_device_test;

TEST_F(DynamicSharedMemory, DefaultLimitIs48KiB) {
  bool ran = false;
  // 48 * 1024 = 49152 bytes is the largest size admitted by default; the launch below asks for
  // 49153.
  EXPECT_EQ(launch_with_smem<0>(48 * kKiB, &ran), cudaSuccess);
  EXPECT_TRUE(ran);
  const cudaError_t error = launch_with_smem<0>(48 * kKiB + 1, &ran);
  EXPECT_EQ(error, cudaErrorInvalidValue);
  EXPECT_STREQ(cudaGetErrorString(error), "invalid argument");
  EXPECT_FALSE(ran);
}

// Each test here uses its own Variant numbers, so a limit raised for one kernel cannot disturb a
// test that counts on the default of another.
TEST_F(DynamicSharedMemory, RaisingTheAttributeAdmitsUpToTheNewLimitForThatKernelOnly) {
  bool ran = false;
  EXPECT_EQ(launch_with_smem<1>(230400, &ran), cudaErrorInvalidValue);
  EXPECT_FALSE(ran);

  ASSERT_EQ(cudaFuncSetAttribute(dynamic_smem_kernel<1>,
                                 cudaFuncAttributeMaxDynamicSharedMemorySize, 230400),
            cudaSuccess);
  EXPECT_EQ(launch_with_smem<1>(230400, &ran), cudaSuccess);
  EXPECT_TRUE(ran);
  EXPECT_EQ(launch_with_smem<1>(230401, &ran), cudaErrorInvalidValue);
  EXPECT_FALSE(ran);
  // Another kernel keeps the default.
  EXPECT_EQ(launch_with_smem<2>(48 * kKiB + 1, &ran), cudaErrorInvalidValue);
  EXPECT_FALSE(ran);
}

TEST_F(DynamicSharedMemory, AttributeCannotExceedTheOptInMaximumOf227KiB) {
  // 227 * 1024 = 232448, so this asks for one byte too many.
  const cudaError_t error = cudaFuncSetAttribute(
      dynamic_smem_kernel<3>, cudaFuncAttributeMaxDynamicSharedMemorySize, 232448 + 1);
  EXPECT_EQ(error, cudaErrorInvalidValue);
  // This read also clears the error left by the refused call, so that the launch below is judged
  // by its own.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << "a failed call sets the last error";
  bool ran = false;
  // One byte above the default is the smallest request that would succeed if the refused call had
  // raised the limit at all.
  EXPECT_EQ(launch_with_smem<3>(48 * kKiB + 1, &ran), cudaErrorInvalidValue)
      << "the refused attribute must not have raised the limit";

  ASSERT_EQ(cudaFuncSetAttribute(dynamic_smem_kernel<3>,
                                 cudaFuncAttributeMaxDynamicSharedMemorySize, 232448),
            cudaSuccess);
  EXPECT_EQ(launch_with_smem<3>(232448, &ran), cudaSuccess);
  EXPECT_TRUE(ran);
}

struct Compute_capability {
  const char* name;
  int major;
  int minor;
  friend void PrintTo(const Compute_capability& c, std::ostream* os) { *os << c.name; }
};

class ComputeCapability : public Emulated_device_param_test<Compute_capability> {};

// The kernels are built for sm_90a only: no other device can run them.
TEST_P(ComputeCapability, OtherThan90HasNoKernelImage) {
  // Only the version differs from the default properties, so the refusal can come from nothing
  // else. It has to be set before the launch.
  quill_emu::Device_properties properties;
  properties.major = GetParam().major;
  properties.minor = GetParam().minor;
  quill_emu::set_device_properties(properties);
  int ran = 0;
  {
    const Declared_buffers declared(ran);
    quill_platform::launch_kernel(mark_blocks_kernel, dim3(1), dim3(32), 0, nullptr, &ran);
  }
  const cudaError_t error = cudaGetLastError();
  EXPECT_EQ(error, cudaErrorNoKernelImageForDevice);
  EXPECT_STREQ(cudaGetErrorString(error),
               "no kernel image is available for execution on the device");
  EXPECT_EQ(ran, 0);
}

// Versions on both sides of 9.0: newer devices are refused as well as older ones, 8.9 included.
INSTANTIATE_TEST_SUITE_P(Devices, ComputeCapability,
                         testing::Values(Compute_capability{"Ampere80", 8, 0},
                                         Compute_capability{"Ada89", 8, 9},
                                         Compute_capability{"Blackwell100", 10, 0},
                                         Compute_capability{"Blackwell120", 12, 0}),
                         Case_name{});

using DeviceProperties = Emulated_device_test;

TEST_F(DeviceProperties, DefaultIsH100AndTheSmCountDoesNotLimitLaunches) {
  const quill_emu::Device_properties defaults = quill_emu::device_properties();
  EXPECT_EQ(defaults.multiprocessor_count, 132);
  EXPECT_EQ(defaults.major, 9);
  EXPECT_EQ(defaults.minor, 0);

  quill_emu::Device_properties pcie;
  pcie.multiprocessor_count = 114;
  quill_emu::set_device_properties(pcie);
  EXPECT_EQ(quill_emu::device_properties().multiprocessor_count, 114);
  // 200 blocks are more than either multiprocessor count, 114 or 132, so the grid exceeds one
  // block per multiprocessor and must still run whole.
  std::vector<int> ran(200, 0);
  {
    const Declared_buffers declared(ran);
    quill_platform::launch_kernel(mark_blocks_kernel, dim3(200), dim3(32), 0, nullptr, ran.data());
  }
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), 1), 200);
}

// ---------------------------------------------------------------------------
// The last error.

using LastError = Emulated_device_test;

TEST_F(LastError, IsReturnedOnceAndSurvivesLaterSuccessfulLaunches) {
  int ran = 0;
  {
    const Declared_buffers declared(ran);
    // dim3(0) leaves y and z at 1, so the zero x extent alone makes this launch invalid.
    quill_platform::launch_kernel(mark_blocks_kernel, dim3(1), dim3(0), 0, nullptr, &ran);
  }
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration) << "peeking must not clear";
  // A launch that succeeds leaves the earlier error pending.
  {
    const Declared_buffers declared(ran);
    quill_platform::launch_kernel(mark_blocks_kernel, dim3(1), dim3(32), 0, nullptr, &ran);
  }
  // Shows that the second launch did run, so the error still pending can only be that of the
  // first.
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_STREQ(cudaGetErrorString(cudaSuccess), "no error");
}

TEST_F(LastError, BelongsToTheHostThreadThatCausedIt) {
  int ran = 0;
  {
    const Declared_buffers declared(ran);
    quill_platform::launch_kernel(mark_blocks_kernel, dim3(0), dim3(32), 0, nullptr, &ran);
  }
  // Both variables start with a value other than the one expected, so a thread that failed to
  // assign them could not pass the checks.
  cudaError_t seen_elsewhere = cudaErrorMemoryAllocation;
  cudaError_t own_error = cudaSuccess;
  std::thread other([&] {
    // Read before this thread launches anything: the error pending on the main thread must not
    // show here.
    seen_elsewhere = cudaGetLastError();
    {
      const Declared_buffers declared(ran);
      quill_platform::launch_kernel(mark_blocks_kernel, dim3(1), dim3(1, 1, 65), 0, nullptr, &ran);
    }
    own_error = cudaGetLastError();
  });
  // The join has to precede the checks, as it makes the other thread's writes visible to this one.
  other.join();
  EXPECT_EQ(seen_elsewhere, cudaSuccess);
  EXPECT_EQ(own_error, cudaErrorInvalidConfiguration);
  // Still pending although the other thread has read and cleared its own error with the same code.
  // The second read returns success, so that thread's error did not land here either.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// ---------------------------------------------------------------------------
// Device printf.

__global__ void printf_kernel(int salt) {
  printf("block %u thread %u value %d\n", blockIdx.x, threadIdx.x, salt * 10 + int(threadIdx.x));
}

TEST(DevicePrintf, ReachesStandardOutputByTheTimeTheLaunchReturns) {
  // Capturing has to start before the launch; GetCapturedStdout ends it and returns what was
  // written in between, the marker included.
  testing::internal::CaptureStdout();
  quill_platform::launch_kernel(printf_kernel, dim3(3), dim3(4), 0, nullptr, 7);
  // Written past the stdio buffer: device output still sitting in the buffer
  // would come after it.
  const char marker[] = "host after launch\n";
  // The length leaves out the terminating zero, which would otherwise end up in the captured text.
  ASSERT_EQ(::write(STDOUT_FILENO, marker, sizeof marker - 1), ssize_t{sizeof marker - 1});
  const std::string output = testing::internal::GetCapturedStdout();
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);

  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  // The marker is last only if all the device output was written before it. It is then removed,
  // leaving the kernel's lines alone to compare.
  EXPECT_EQ(lines.back(), "host after launch") << output;
  lines.pop_back();
  // Blocks run concurrently: lines of different blocks may interleave.
  std::vector<std::string> expected;
  for (int b = 0; b < 3; ++b) {
    for (int t = 0; t < 4; ++t) {
      // The kernel prints salt * 10 + thread, so salt 7 gives 70 to 73 in each of the three
      // blocks, 12 lines in all.
      expected.push_back("block " + std::to_string(b) + " thread " + std::to_string(t) + " value " +
                         std::to_string(70 + t));
    }
  }
  // Ignores the order but not the number of lines, so a missing, repeated or torn line fails.
  EXPECT_THAT(lines, testing::UnorderedElementsAreArray(expected)) << output;
}

// ---------------------------------------------------------------------------
// Cost of a launch.

__global__ void empty_kernel() {}

TEST(LaunchSpeed, FullWaveOfEmpty256ThreadBlocksTakesWellUnderASecond) {
  if (!quill_emu::device_accesses_instrumented()) {
    GTEST_SKIP() << "a launch's cost is that of the uninstrumented build: under AddressSanitizer "
                    "every fiber stack is poisoned and unpoisoned, which takes seconds under load";
  }
  // A steady clock does not jump when the system time is adjusted. The timed span holds the launch
  // call alone, with the error check and the printing after it.
  const auto start = std::chrono::steady_clock::now();
  // 132 blocks are one for each multiprocessor of the default device, 132 * 256 = 33792 threads in
  // all. As the kernel does nothing, the time is that of starting and ending them.
  quill_platform::launch_kernel(empty_kernel, dim3(132), dim3(256), 0, nullptr);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  std::printf("132 blocks x 256 threads, empty kernel: %.2f ms\n", elapsed.count() * 1e3);
  EXPECT_LT(elapsed.count(), 1.0);
}

}  // namespace
