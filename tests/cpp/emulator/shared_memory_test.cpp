// Shared memory of the emulated device: alignment and layout of the dynamic
// and static parts, the poison that unwritten memory reads as in every block,
// and one address per variable for the whole block.

#include <cutlass/numeric_types.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "quill_platform/device.h"
#include "test_support.h"

namespace {

using quill_emu::kPoisonWord;

struct alignas(256) Wide_aligned {
  std::uint32_t words[3];
};

struct Layout_record {
  std::uintptr_t dynamic_base;
  std::uintptr_t aligned_static;
};

__global__ void layout_kernel(Layout_record* records) {
  if (threadIdx.x != 0) return;
  records[blockIdx.x].dynamic_base =
      reinterpret_cast<std::uintptr_t>(quill_platform::dynamic_shared_memory<char>());
  records[blockIdx.x].aligned_static =
      reinterpret_cast<std::uintptr_t>(&quill_platform::block_shared<Wide_aligned>());
}

class SharedMemoryLayout : public testing::TestWithParam<std::size_t> {};

TEST_P(SharedMemoryLayout, DynamicBaseIs1024AlignedAndStaticVariablesAreAlignedOutsideIt) {
  const std::size_t dynamic_bytes = GetParam();
  constexpr int kBlocks = 6;
  std::vector<Layout_record> records(kBlocks);
  {
    const Declared_buffers declared(records);
    quill_platform::launch_kernel(layout_kernel, dim3(kBlocks), dim3(32), dynamic_bytes, nullptr,
                                  records.data());
  }
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (int b = 0; b < kBlocks; ++b) {
    SCOPED_TRACE(b);
    const Layout_record& r = records[b];
    EXPECT_EQ(r.dynamic_base % 1024, 0u);
    EXPECT_EQ(r.aligned_static % alignof(Wide_aligned), 0u);
    const bool disjoint = r.aligned_static >= r.dynamic_base + dynamic_bytes ||
                          r.aligned_static + sizeof(Wide_aligned) <= r.dynamic_base;
    EXPECT_TRUE(disjoint) << "the static variable overlaps the dynamic shared memory";
  }
}

INSTANTIATE_TEST_SUITE_P(DynamicBytes, SharedMemoryLayout,
                         testing::Values(0, 1, 1000, 4096, 48 * 1024));

constexpr int kPoisonThreads = 64;

struct Static_words {
  std::uint32_t words[kPoisonThreads];
};

struct Poison_record {
  std::uint32_t dynamic_word;
  std::uint32_t static_word;
  std::uint8_t dynamic_bytes[2];
};

// Each thread reads its words of dynamic and static shared memory before
// anything in the block wrote them, then overwrites them: a block that later
// reuses the same memory must still read the poison.
__global__ void read_unwritten_kernel(Poison_record* records) {
  const int t = threadIdx.x;
  std::uint32_t* dynamic_words = quill_platform::dynamic_shared_memory<std::uint32_t>();
  const auto* dynamic_bytes = quill_platform::dynamic_shared_memory<std::uint8_t>();
  Static_words& static_words = quill_platform::block_shared<Static_words>();
  Poison_record& record = records[blockIdx.x * kPoisonThreads + t];
  record.dynamic_word = dynamic_words[t];
  record.static_word = static_words.words[t];
  record.dynamic_bytes[0] = dynamic_bytes[4 * t];
  record.dynamic_bytes[1] = dynamic_bytes[4 * t + 1];
  __syncthreads();
  dynamic_words[t] = 0x11110000u + blockIdx.x;
  static_words.words[t] = 0x22220000u + blockIdx.x;
}

TEST(SharedMemoryPoison, UnwrittenMemoryReadsAsPoisonInEveryBlock) {
  // Many more blocks than worker threads, so each window serves many blocks.
  constexpr int kBlocks = 48;
  std::vector<Poison_record> records(kBlocks * kPoisonThreads);
  {
    const Declared_buffers declared(records);
    quill_platform::launch_kernel(read_unwritten_kernel, dim3(kBlocks), dim3(kPoisonThreads),
                                  kPoisonThreads * sizeof(std::uint32_t), nullptr, records.data());
  }
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(kPoisonWord, 0x7FA57FA5u);
  for (int i = 0; i < kBlocks * kPoisonThreads; ++i) {
    SCOPED_TRACE(testing::Message()
                 << "block " << i / kPoisonThreads << " thread " << i % kPoisonThreads);
    ASSERT_EQ(records[i].dynamic_word, kPoisonWord);
    ASSERT_EQ(records[i].static_word, kPoisonWord);
    ASSERT_EQ(records[i].dynamic_bytes[0], 0xA5);
    ASSERT_EQ(records[i].dynamic_bytes[1], 0x7F);
  }
}

// Unwritten shared memory as the kernels' element types see it: a NaN that
// stays a NaN when a zero multiplies it (a masked probability times a
// leftover value), in every block, and in a launch after one that left finite
// values everywhere it ran.
template <class T>
__global__ void zero_times_unwritten_kernel(int* nan_seen) {
  T* elements = quill_platform::dynamic_shared_memory<T>();
  const int t = threadIdx.x;
  const float product = 0.0f * static_cast<float>(elements[t]);
  nan_seen[blockIdx.x * blockDim.x + t] = std::isnan(product) ? 1 : 0;
  __syncthreads();
  elements[t] = T(1.0f);
}

template <class T>
class UnwrittenSharedMemory : public testing::Test {};

using Element_types = testing::Types<float, cutlass::bfloat16_t, cutlass::half_t>;
TYPED_TEST_SUITE(UnwrittenSharedMemory, Element_types);

TYPED_TEST(UnwrittenSharedMemory, IsANaNThatZeroTimesKeepsInEveryBlockAndLaunch) {
  constexpr int kBlocks = 48;
  constexpr int kThreads = 128;
  for (int launch = 0; launch < 2; ++launch) {
    Device_buffer<int> nan_seen(kBlocks * kThreads, 0);
    quill_platform::launch_kernel(zero_times_unwritten_kernel<TypeParam>, dim3(kBlocks),
                                  dim3(kThreads), kThreads * sizeof(TypeParam), nullptr,
                                  nan_seen.data);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_THAT(nan_seen.to_host(), testing::Each(1)) << "launch " << launch;
  }
}

struct Tag_a;
struct Tag_b;

constexpr int kBlockThreads = 256;

struct Address_record {
  std::uintptr_t a;
  std::uintptr_t b;
};

__global__ void static_address_kernel(Address_record* records) {
  Address_record& record = records[blockIdx.x * blockDim.x + threadIdx.x];
  record.a = reinterpret_cast<std::uintptr_t>(&quill_platform::block_shared<int, Tag_a>());
  // Threads resume from a barrier in no set order: whichever asks first for
  // the second variable, all must get the same one.
  __syncthreads();
  record.b = reinterpret_cast<std::uintptr_t>(&quill_platform::block_shared<int, Tag_b>());
}

TEST(StaticSharedMemory, EveryThreadOfABlockGetsTheSameAddressPerVariable) {
  constexpr int kBlocks = 3;
  std::vector<Address_record> records(kBlocks * kBlockThreads);
  {
    const Declared_buffers declared(records);
    quill_platform::launch_kernel(static_address_kernel, dim3(kBlocks), dim3(kBlockThreads), 0,
                                  nullptr, records.data());
  }
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (int b = 0; b < kBlocks; ++b) {
    const Address_record& first = records[b * kBlockThreads];
    EXPECT_NE(first.a, first.b) << "two variables share an address";
    for (int t = 1; t < kBlockThreads; ++t) {
      SCOPED_TRACE(testing::Message() << "block " << b << " thread " << t);
      ASSERT_EQ(records[b * kBlockThreads + t].a, first.a);
      ASSERT_EQ(records[b * kBlockThreads + t].b, first.b);
    }
  }
}

struct Exchange_record {
  int from_dynamic;
  int from_static;
};

// Writes, barrier, then reads what the neighbours wrote, in both kinds of
// shared memory.
__global__ void neighbour_exchange_kernel(Exchange_record* records) {
  const int t = threadIdx.x;
  const int n = blockDim.x;
  int* dynamic_values = quill_platform::dynamic_shared_memory<int>();
  int(&static_values)[kBlockThreads] = quill_platform::block_shared<int[kBlockThreads]>();
  dynamic_values[t] = 3 * t + 1000 * blockIdx.x;
  static_values[t] = -5 * t - 1000 * blockIdx.x;
  __syncthreads();
  records[blockIdx.x * n + t] = {dynamic_values[(t + 1) % n], static_values[(t + n - 1) % n]};
}

TEST(SharedMemory, WritesBeforeABarrierAreSeenByOtherThreadsAfterIt) {
  constexpr int kBlocks = 4;
  std::vector<Exchange_record> records(kBlocks * kBlockThreads);
  {
    const Declared_buffers declared(records);
    quill_platform::launch_kernel(neighbour_exchange_kernel, dim3(kBlocks), dim3(kBlockThreads),
                                  kBlockThreads * sizeof(int), nullptr, records.data());
  }
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (int b = 0; b < kBlocks; ++b) {
    for (int t = 0; t < kBlockThreads; ++t) {
      SCOPED_TRACE(testing::Message() << "block " << b << " thread " << t);
      const int next = (t + 1) % kBlockThreads;
      const int previous = (t + kBlockThreads - 1) % kBlockThreads;
      ASSERT_EQ(records[b * kBlockThreads + t].from_dynamic, 3 * next + 1000 * b);
      ASSERT_EQ(records[b * kBlockThreads + t].from_static, -5 * previous - 1000 * b);
    }
  }
}

}  // namespace
