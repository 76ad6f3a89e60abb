// cp.async on the emulated device: a copy lands only at the issuing thread's
// wait that covers its group, other threads see it after that wait and a
// barrier, bad addresses fault, and CuTe's tiled copy through the atom puts
// every element of a swizzled tile where the hardware's swizzle says.

#include "quill_platform/async_copy.h"

#include <cutlass/numeric_types.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cute/tensor.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quill_emu/schedule_order.h"
#include "quill_platform/barriers.h"
#include "quill_platform/device.h"
#include "test_support.h"

namespace {

using quill_emu::kPoisonWord;

struct alignas(16) Chunk {
  std::uint32_t words[4];
};

Chunk chunk_of(std::uint32_t tag) { return Chunk{{tag, tag + 1, tag + 2, tag + 3}}; }

// What a 16-byte slot of shared memory holds: the poison, the chunk with the
// expected tag, or anything else (a bug either way).
enum class Held { poison, data, other };

Held held(const Chunk& slot, std::uint32_t tag) {
  const Chunk expected = chunk_of(tag);
  if (std::equal(slot.words, slot.words + 4, expected.words)) return Held::data;
  for (std::uint32_t word : slot.words) {
    if (word != kPoisonWord) return Held::other;
  }
  return Held::poison;
}

void PrintTo(Held h, std::ostream* os) {
  *os << (h == Held::poison ? "poison" : h == Held::data ? "data" : "other");
}

// ---------------------------------------------------------------------------
// Groups: A, B and C are committed one group each, D is never committed.

constexpr int kCopies = 4;
constexpr int kSteps = 4;  // before any wait, after wait<2>, wait<1>, wait<0>

__global__ void groups_kernel(const Chunk* sources, Chunk* snapshots) {
  Chunk* slots = quill_platform::dynamic_shared_memory<Chunk>();
  auto snapshot = [&](int step) {
    for (int c = 0; c < kCopies; ++c) snapshots[step * kCopies + c] = slots[c];
  };
  for (int c = 0; c < kCopies; ++c) {
    quill_emu::cp_async_16(&sources[c], &slots[c]);
    if (c < 3) quill_platform::cp_async_fence();
  }
  snapshot(0);
  quill_platform::cp_async_wait<2>();
  snapshot(1);
  quill_platform::cp_async_wait<1>();
  snapshot(2);
  quill_platform::cp_async_wait<0>();
  snapshot(3);
}

TEST(AsyncCopyGroups, EachWaitLandsExactlyTheGroupsOlderThanTheNewestItSpares) {
  // The snapshots read copies still pending, on purpose.
  const Race_checks_off racy_on_purpose;
  std::vector<Chunk> sources;
  for (int c = 0; c < kCopies; ++c) sources.push_back(chunk_of(100 * (c + 1)));
  const Device_buffer<Chunk> device_sources(sources);
  Device_buffer<Chunk> device_snapshots(kSteps * kCopies);
  quill_platform::launch_kernel(groups_kernel, dim3(2), dim3(1), kCopies * sizeof(Chunk), nullptr,
                                device_sources.data, device_snapshots.data);
  const std::vector<Chunk> snapshots = device_snapshots.to_host();
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  constexpr Held P = Held::poison;
  constexpr Held D = Held::data;
  // Rows: the steps; columns: copies A, B, C and the uncommitted D, which only
  // wait<0> (wait_all, a commit first) covers.
  const std::array<std::array<Held, kCopies>, kSteps> expected{{
      {P, P, P, P},
      {D, P, P, P},
      {D, D, P, P},
      {D, D, D, D},
  }};
  for (int step = 0; step < kSteps; ++step) {
    for (int c = 0; c < kCopies; ++c) {
      EXPECT_EQ(held(snapshots[step * kCopies + c], 100 * (c + 1)), expected[step][c])
          << "step " << step << " copy " << c;
    }
  }
}

// ---------------------------------------------------------------------------
// Warp 0 copies a row into shared memory and warp 1 reads it.

constexpr int kRowChunks = 32;

enum class Publish {
  // wait, then __syncthreads
  wait_then_syncthreads,
  // wait, then arrive at a named barrier that the reader syncs on
  wait_then_named_barrier,
  // The reader reads between two barriers, and the writer waits only after
  // the second one.
  wait_after_the_read,
};

__global__ void publish_kernel(Publish publish, const Chunk* row, Chunk* seen) {
  Chunk* slots = quill_platform::dynamic_shared_memory<Chunk>();
  const int lane = threadIdx.x % 32;
  const bool writer = threadIdx.x < 32;
  if (writer) quill_emu::cp_async_16(&row[lane], &slots[lane]);
  switch (publish) {
    case Publish::wait_then_syncthreads:
      if (writer) quill_platform::cp_async_wait_all();
      __syncthreads();
      break;
    case Publish::wait_then_named_barrier:
      if (writer) {
        quill_platform::cp_async_wait_all();
        quill_platform::named_barrier_arrive(64, 6);
      } else {
        quill_platform::named_barrier_sync(64, 6);
      }
      break;
    case Publish::wait_after_the_read:
      __syncthreads();
      if (!writer) seen[lane] = slots[(lane + 5) % kRowChunks];
      __syncthreads();
      if (writer) quill_platform::cp_async_wait_all();
      return;
  }
  if (!writer) seen[lane] = slots[(lane + 5) % kRowChunks];
}

struct Publish_case {
  const char* name;
  Publish publish;
  Held reader_sees;
  friend void PrintTo(const Publish_case& c, std::ostream* os) { *os << c.name; }
};

class AsyncCopyPublish : public testing::TestWithParam<Publish_case> {
 protected:
  void TearDown() override { quill_emu::set_schedule_seed(0); }
};

TEST_P(AsyncCopyPublish, ReaderSeesTheDataOnlyAfterTheWritersWaitAndABarrier) {
  const Publish_case& c = GetParam();
  // A reader that sees the poison has raced the copy (race_test.cpp has its
  // report); here what it reads.
  std::optional<Race_checks_off> racy_on_purpose;
  if (c.reader_sees == Held::poison) racy_on_purpose.emplace();
  std::vector<Chunk> row;
  for (int i = 0; i < kRowChunks; ++i) row.push_back(chunk_of(16 * i));
  const Device_buffer<Chunk> device_row(row);
  for (std::uint64_t seed = 0; seed <= 3; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    quill_emu::set_schedule_seed(seed);
    Device_buffer<Chunk> device_seen(32);
    quill_platform::launch_kernel(publish_kernel, dim3(2), dim3(64), kRowChunks * sizeof(Chunk),
                                  nullptr, c.publish, device_row.data, device_seen.data);
    const std::vector<Chunk> seen = device_seen.to_host();
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (int lane = 0; lane < 32; ++lane) {
      ASSERT_EQ(held(seen[lane], 16 * ((lane + 5) % kRowChunks)), c.reader_sees) << lane;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, AsyncCopyPublish,
    testing::Values(Publish_case{"WaitThenSyncthreads", Publish::wait_then_syncthreads, Held::data},
                    Publish_case{"WaitThenNamedBarrier", Publish::wait_then_named_barrier,
                                 Held::data},
                    Publish_case{"WaitAfterTheRead", Publish::wait_after_the_read, Held::poison}),
    Case_name{});

// ---------------------------------------------------------------------------
// The zero-filling copy: with its predicate false it reads nothing (here its
// source is one past the end of the buffer, which would fault if read) and
// lands 16 zero bytes, at the issuing thread's wait like any copy.

__global__ void zfill_kernel(const Chunk* sources, Chunk* before_wait, Chunk* after_wait) {
  using namespace cute;
  Chunk* slots = quill_platform::dynamic_shared_memory<Chunk>();
  const Copy_Atom<quill_platform::Cp_async_16_zfill, uint128_t> atom;
  for (int c = 0; c < kCopies; ++c) {
    const bool read = c % 2 == 0;
    const Chunk* source = read ? &sources[c] : &sources[kCopies];
    Tensor src =
        make_tensor(make_gmem_ptr(reinterpret_cast<const uint128_t*>(source)), Layout<_1>{});
    Tensor dst = make_tensor(make_smem_ptr(reinterpret_cast<uint128_t*>(&slots[c])), Layout<_1>{});
    copy(atom.with(read), src, dst);
  }
  for (int c = 0; c < kCopies; ++c) before_wait[c] = slots[c];
  quill_platform::cp_async_wait<0>();
  for (int c = 0; c < kCopies; ++c) after_wait[c] = slots[c];
}

TEST(AsyncCopyZfill, FalsePredicateReadsNothingAndLandsZerosAtTheWait) {
  std::vector<Chunk> sources;
  for (int c = 0; c < kCopies; ++c) sources.push_back(chunk_of(100 * (c + 1)));
  const Device_buffer<Chunk> device_sources(sources);
  Device_buffer<Chunk> before(kCopies);
  Device_buffer<Chunk> after(kCopies);
  // The read before the wait races with the copies on purpose.
  const Race_checks_off racy_on_purpose;
  const quill_emu::Device_error fault = device_fault_of([&] {
    quill_platform::launch_kernel(zfill_kernel, dim3(1), dim3(1), kCopies * sizeof(Chunk), nullptr,
                                  device_sources.data, before.data, after.data);
  });
  ASSERT_EQ(fault.error, cudaSuccess) << fault.report;
  const std::vector<Chunk> before_wait = before.to_host();
  const std::vector<Chunk> after_wait = after.to_host();
  for (int c = 0; c < kCopies; ++c) {
    SCOPED_TRACE(testing::Message() << "copy " << c);
    EXPECT_EQ(held(before_wait[c], 0), Held::poison);
    if (c % 2 == 0) {
      EXPECT_EQ(held(after_wait[c], 100 * (c + 1)), Held::data);
    } else {
      EXPECT_THAT(after_wait[c].words, testing::Each(0u));
    }
  }
}

// ---------------------------------------------------------------------------
// Faults.

enum class Bad_copy {
  source_misaligned,
  destination_misaligned,
  destination_in_global_memory,
  destination_beyond_the_block,
  source_in_shared_memory,
};

__global__ void bad_copy_kernel(Bad_copy bad, const Chunk* global) {
  auto* shared = quill_platform::dynamic_shared_memory<std::uint8_t>();
  const auto* source = reinterpret_cast<const std::uint8_t*>(global);
  switch (bad) {
    case Bad_copy::source_misaligned:
      quill_emu::cp_async_16(source + 8, shared);
      break;
    case Bad_copy::destination_misaligned:
      quill_emu::cp_async_16(source, shared + 4);
      break;
    case Bad_copy::destination_in_global_memory:
      quill_emu::cp_async_16(source, const_cast<Chunk*>(global) + 1);
      break;
    case Bad_copy::destination_beyond_the_block:
      // The block has 256 bytes of shared memory; the copy would write 256..271.
      quill_emu::cp_async_16(source, shared + 256);
      break;
    case Bad_copy::source_in_shared_memory:
      quill_emu::cp_async_16(shared + 32, shared);
      break;
  }
  quill_platform::cp_async_wait_all();
}

struct Bad_copy_case {
  const char* name;
  Bad_copy bad;
  cudaError_t error;
  const char* report;
  friend void PrintTo(const Bad_copy_case& c, std::ostream* os) { *os << c.name; }
};

class AsyncCopyFault : public testing::TestWithParam<Bad_copy_case> {};

TEST_P(AsyncCopyFault, FailsTheLaunchWithAReport) {
  const Bad_copy_case& c = GetParam();
  const Device_buffer<Chunk> global(2, chunk_of(1));
  const quill_emu::Device_error fault = device_fault_of([&] {
    quill_platform::launch_kernel(bad_copy_kernel, dim3(1), dim3(1), 256, nullptr, c.bad,
                                  global.data);
  });
  EXPECT_EQ(fault.error, c.error);
  EXPECT_THAT(
      fault.report,
      testing::ContainsRegex(std::string("^block \\(0, 0, 0\\) thread 0: cp\\.async ") + c.report));
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, AsyncCopyFault,
    testing::Values(
        Bad_copy_case{"SourceMisaligned", Bad_copy::source_misaligned, cudaErrorMisalignedAddress,
                      "source 0x[0-9a-f]+ is not 16-byte aligned"},
        Bad_copy_case{"DestinationMisaligned", Bad_copy::destination_misaligned,
                      cudaErrorMisalignedAddress, "destination 0x[0-9a-f]+ is not 16-byte aligned"},
        Bad_copy_case{"DestinationInGlobalMemory", Bad_copy::destination_in_global_memory,
                      cudaErrorIllegalAddress,
                      "destination 0x[0-9a-f]+ is outside the 256 bytes of shared memory"},
        Bad_copy_case{"DestinationBeyondTheBlock", Bad_copy::destination_beyond_the_block,
                      cudaErrorIllegalAddress,
                      "destination 0x[0-9a-f]+ is outside the 256 bytes of shared memory"},
        Bad_copy_case{"SourceInSharedMemory", Bad_copy::source_in_shared_memory,
                      cudaErrorIllegalAddress, "source 0x[0-9a-f]+ is in shared memory"}),
    Case_name{});

// ---------------------------------------------------------------------------
// A 64x576 bf16 tile copied by 128 threads with CuTe's tiled copy into the
// 128-byte-swizzled K-major layout of the kernels' shared memory.

constexpr int kRows = 64;
constexpr int kColumns = 576;
constexpr int kTileBytes = kRows * kColumns * 2;

using namespace cute;

__global__ void tiled_copy_kernel(const cutlass::bfloat16_t* tile, std::uint16_t* shared_elements,
                                  std::uint16_t* before_wait) {
  auto* shared = quill_platform::dynamic_shared_memory<cutlass::bfloat16_t>();
  Tensor g = make_tensor(make_gmem_ptr(tile),
                         Layout<Shape<Int<kRows>, Int<kColumns>>, Stride<Int<kColumns>, _1>>{});
  auto atom = composition(Swizzle<3, 3, 3>{}, Layout<Shape<_8, _64>, Stride<_64, _1>>{});
  Tensor s =
      make_tensor(make_smem_ptr(shared), tile_to_shape(atom, Shape<Int<kRows>, Int<kColumns>>{}));
  auto copier = make_tiled_copy(Copy_Atom<quill_platform::Cp_async_16, cutlass::bfloat16_t>{},
                                Layout<Shape<_16, _8>, Stride<_8, _1>>{}, Layout<Shape<_1, _8>>{});
  auto thread_copy = copier.get_thread_slice(threadIdx.x);
  cute::copy(copier, thread_copy.partition_S(g), thread_copy.partition_D(s));
  quill_platform::cp_async_fence();
  const auto* raw = reinterpret_cast<const std::uint16_t*>(shared);
  constexpr int kPerThread = kRows * kColumns / 128;
  for (int i = 0; i < kPerThread; ++i) {
    const int e = threadIdx.x * kPerThread + i;
    before_wait[e] = raw[e];
  }
  // No thread waits before every thread has looked.
  __syncthreads();
  quill_platform::cp_async_wait<0>();
  __syncthreads();
  for (int i = 0; i < kPerThread; ++i) {
    const int e = threadIdx.x * kPerThread + i;
    shared_elements[e] = raw[e];
  }
}

// Byte offset of element (r, c) in the tile: 8x64-element (8 rows of 128
// bytes) atoms, atoms ordered down the rows first; inside an atom the
// hardware's 128-byte swizzle XORs the 16-byte chunk index with the row.
int swizzled_byte_offset(int r, int c) {
  const int atom = r / 8 + (kRows / 8) * (c / 64);
  const int chunk = (c % 64) / 8 ^ (r % 8);
  return atom * 1024 + (r % 8) * 128 + chunk * 16 + (c % 8) * 2;
}

TEST(AsyncCopyTiledCopy, Swizzled64x576Bf16TileLandsWhereTheSwizzleSays) {
  // The kernel also reads the tile before its wait, on purpose.
  const Race_checks_off racy_on_purpose;
  ASSERT_EQ(cudaFuncSetAttribute(tiled_copy_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                 kTileBytes),
            cudaSuccess);
  // Distinct bit patterns, none of them the poison's 0x7FA5.
  std::vector<std::uint16_t> tile(kRows * kColumns);
  for (int e = 0; e < kRows * kColumns; ++e) tile[e] = static_cast<std::uint16_t>(e ^ 0x8000);
  const Device_buffer<std::uint16_t> device_tile(tile);
  Device_buffer<std::uint16_t> device_landed(kRows * kColumns, 0);
  Device_buffer<std::uint16_t> device_before_wait(kRows * kColumns, 0);
  quill_platform::launch_kernel(tiled_copy_kernel, dim3(2), dim3(128), kTileBytes, nullptr,
                                reinterpret_cast<const cutlass::bfloat16_t*>(device_tile.data),
                                device_landed.data, device_before_wait.data);
  const std::vector<std::uint16_t> landed = device_landed.to_host();
  const std::vector<std::uint16_t> before_wait = device_before_wait.to_host();
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (int e = 0; e < kRows * kColumns; ++e) {
    ASSERT_EQ(before_wait[e], 0x7FA5) << "shared element " << e << " written before the wait";
  }
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kColumns; ++c) {
      ASSERT_EQ(landed[swizzled_byte_offset(r, c) / 2], tile[r * kColumns + c])
          << "element (" << r << ", " << c << ")";
    }
  }
}

}  // namespace
