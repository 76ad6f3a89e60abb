// Warp shuffles and __syncwarp on the emulated device, with the source-lane
// rules of the CUDA programming guide for every width, partial masks, and
// values of 4 and 8 bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "quill_platform/device.h"
#include "test_support.h"

namespace {

// Each test launches a small kernel in which a thread writes its result to its own slot of `out`,
// then recomputes on the host what that slot must hold. The inputs come from functions compiled
// for both host and device, so both sides start from the same per-lane values. `out` is filled
// with -1 before the launch, so a slot no thread wrote stays recognizable. The buffers are
// declared in an inner scope around the launch, and the host reads results only after that scope
// has closed and the last error was checked.
constexpr unsigned kFullMask = 0xffffffffu;
constexpr int kWarps = 2;

// The values differ for all lanes 0..31 and start at 1, so a result identifies its source lane and
// cannot be confused with the -1 fill or the 0 that shuffle_kernel starts from.
__host__ __device__ int lane_value(int lane) { return lane * lane + 1; }

__global__ void butterfly_sum_kernel(int width, int* out) {
  const int lane = threadIdx.x % warpSize;
  int v = lane_value(lane);
  // Each step adds the partner's partial sum, doubling the lanes covered. With width 4, lanes 0..3
  // start at 1, 2, 5, 10; offset 2 gives lanes 0 and 1 the sums 6 and 12, and offset 1 gives both
  // 18. This needs a power-of-two width, and all lanes must take the same number of steps because
  // the mask names all 32.
  for (int offset = width / 2; offset >= 1; offset /= 2) {
    v += __shfl_xor_sync(kFullMask, v, offset, width);
  }
  out[threadIdx.x] = v;
}

class ButterflySum : public testing::TestWithParam<int> {};

TEST_P(ButterflySum, GivesEveryLaneTheSumOfItsSegment) {
  const int width = GetParam();
  std::vector<int> out(kWarps * 32, -1);
  {
    const Declared_buffers declared(out);
    quill_platform::launch_kernel(butterfly_sum_kernel, dim3(1), dim3(kWarps * 32), 0, nullptr,
                                  width, out.data());
  }
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (int t = 0; t < kWarps * 32; ++t) {
    // Evaluated left to right, this rounds the lane down to its segment's start: thread 45 at
    // width 8 is lane 13, so first is 8 and lanes 8..15 are summed.
    const int first = t % 32 / width * width;
    int expected = 0;
    for (int lane = first; lane < first + width; ++lane) expected += lane_value(lane);
    ASSERT_EQ(out[t], expected) << "thread " << t;
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, ButterflySum, testing::Values(32, 16, 8, 4, 2));

enum class Shuffle { idx, up, down, bfly };

// All threads get the same kind, so the whole warp meets in one shuffle, as the full mask
// requires.
__global__ void shuffle_kernel(Shuffle kind, int arg, int width, int* out) {
  const int v = lane_value(threadIdx.x % warpSize);
  int r = 0;
  switch (kind) {
    case Shuffle::idx:
      r = __shfl_sync(kFullMask, v, arg, width);
      break;
    case Shuffle::up:
      r = __shfl_up_sync(kFullMask, v, arg, width);
      break;
    case Shuffle::down:
      r = __shfl_down_sync(kFullMask, v, arg, width);
      break;
    case Shuffle::bfly:
      r = __shfl_xor_sync(kFullMask, v, arg, width);
      break;
  }
  out[threadIdx.x] = r;
}

// The lane whose value `lane` receives, in the programming guide's words.
int guide_source(Shuffle kind, int arg, int width, int lane) {
  const int position = lane % width;  // within the caller's segment of `width` lanes
  switch (kind) {
    case Shuffle::idx:  // srcLane modulo width, within the caller's segment
      // Lane 20 with arg 11 and width 8 has position 4, so its source is 20 - 4 + 3 = 19.
      return lane - position + arg % width;
    case Shuffle::up:  // the lower `delta` lanes of a segment keep their value
      // With arg 5 and width 8, lane 12 (position 4) keeps its own value while lane 13 (position
      // 5) reads lane 8. An arg equal to the width leaves every lane with its own value.
      return position < arg ? lane : lane - arg;
    case Shuffle::down:  // the upper `delta` lanes of a segment keep their value
      // With arg 3 and width 8, lane 4 reads lane 7, but lane 5 would reach position 8 and keeps
      // its own value.
      return position + arg >= width ? lane : lane + arg;
    case Shuffle::bfly:  // a lane of a later segment gives the caller its own value
      // The comparison is one-sided: with arg 8 and width 8, lane 3 would read lane 11 in a later
      // segment and keeps its own value, while lane 11 does read lane 3.
      return (lane ^ arg) / width > lane / width ? lane : lane ^ arg;
  }
  return -1;
}

struct Shuffle_case {
  const char* name;
  Shuffle kind;
  int arg;
  int width;
  // A few lanes spelled out: {lane, source lane}.
  std::vector<std::pair<int, int>> spot_checks;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
  // raw bytes of the struct.
  friend void PrintTo(const Shuffle_case& c, std::ostream* os) { *os << c.name; }
};

class ShufflePattern : public testing::TestWithParam<Shuffle_case> {};

TEST_P(ShufflePattern, EveryLaneReadsTheSourceLaneOfTheProgrammingGuide) {
  const Shuffle_case& c = GetParam();
  std::vector<int> out(kWarps * 32, -1);
  {
    const Declared_buffers declared(out);
    quill_platform::launch_kernel(shuffle_kernel, dim3(1), dim3(kWarps * 32), 0, nullptr, c.kind,
                                  c.arg, c.width, out.data());
  }
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  // The hand-written pairs check guide_source itself, so that an error in the model is not
  // mistaken for one in the shuffle.
  for (auto [lane, source] : c.spot_checks) {
    EXPECT_EQ(guide_source(c.kind, c.arg, c.width, lane), source) << "lane " << lane;
  }
  for (int t = 0; t < kWarps * 32; ++t) {
    const int source = guide_source(c.kind, c.arg, c.width, t % 32);
    ASSERT_EQ(out[t], lane_value(source)) << "thread " << t << ", expected lane " << source;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Guide, ShufflePattern,
    testing::Values(
        Shuffle_case{"BroadcastLane5", Shuffle::idx, 5, 32, {{0, 5}, {31, 5}}},
        Shuffle_case{"BroadcastLane37Wraps", Shuffle::idx, 37, 32, {{9, 5}}},
        Shuffle_case{"IdxWidth8", Shuffle::idx, 3, 8, {{0, 3}, {13, 11}, {31, 27}}},
        Shuffle_case{"IdxWidth8SourceBeyondWidth", Shuffle::idx, 11, 8, {{2, 3}, {20, 19}}},
        Shuffle_case{"Up1", Shuffle::up, 1, 32, {{0, 0}, {1, 0}, {31, 30}}},
        Shuffle_case{"Up5Width8", Shuffle::up, 5, 8, {{4, 4}, {5, 0}, {12, 12}, {13, 8}}},
        Shuffle_case{"Up16Width16", Shuffle::up, 16, 16, {{15, 15}, {16, 16}}},
        Shuffle_case{"Down1", Shuffle::down, 1, 32, {{0, 1}, {31, 31}}},
        Shuffle_case{"Down3Width8", Shuffle::down, 3, 8, {{4, 7}, {5, 5}, {8, 11}}},
        Shuffle_case{"Down31", Shuffle::down, 31, 32, {{0, 31}, {1, 1}}},
        Shuffle_case{"Xor1Width2", Shuffle::bfly, 1, 2, {{0, 1}, {1, 0}}},
        Shuffle_case{"Xor16", Shuffle::bfly, 16, 32, {{3, 19}, {19, 3}}},
        // A source in the next segment gives the own value; the previous one is readable.
        Shuffle_case{"Xor8Width8", Shuffle::bfly, 8, 8, {{3, 3}, {11, 3}, {27, 19}}}),
    Case_name{});

// ---------------------------------------------------------------------------
// Partial masks.

enum class Upper_half { exits, stays_idle, syncs_own_half, shuffles_own_half };

// Lanes 0..15 sum their values with a mask naming only them, while lanes
// 16..31 do something else.
__global__ void half_warp_kernel(Upper_half upper, int* out) {
  const int lane = threadIdx.x;
  // These lanes leave before the barrier and before any write, so their slots keep the -1 fill.
  if (upper == Upper_half::exits && lane >= 16) return;
  // Threads resume from a barrier in no set order: either half may reach
  // its collective first.
  __syncthreads();
  int v = lane_value(lane);
  // A mask must name the lane that passes it, so each half uses its own 16 bits.
  const unsigned half_mask = lane < 16 ? 0x0000ffffu : 0xffff0000u;
  if (lane < 16 || upper == Upper_half::shuffles_own_half) {
    // Offsets 8 to 1 flip only the low four bits of the lane number, so a partner is always in the
    // same half and named by half_mask. The lower lanes all end with 1256, the upper ones, if they
    // shuffle, with 9192.
    for (int offset = 8; offset >= 1; offset /= 2) v += __shfl_xor_sync(half_mask, v, offset);
  } else if (upper == Upper_half::syncs_own_half) {
    __syncwarp(half_mask);
  }
  out[lane] = v;
}

struct Half_warp_case {
  const char* name;
  Upper_half upper;
  friend void PrintTo(const Half_warp_case& c, std::ostream* os) { *os << c.name; }
};

class PartialMask : public testing::TestWithParam<Half_warp_case> {};

TEST_P(PartialMask, HalfWarpShufflesWithoutTheOtherHalf) {
  const Upper_half upper = GetParam().upper;
  std::vector<int> out(32, -1);
  {
    const Declared_buffers declared(out);
    quill_platform::launch_kernel(half_warp_kernel, dim3(1), dim3(32), 0, nullptr, upper,
                                  out.data());
  }
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  int lower_sum = 0;
  int upper_sum = 0;
  for (int lane = 0; lane < 16; ++lane) lower_sum += lane_value(lane);
  for (int lane = 16; lane < 32; ++lane) upper_sum += lane_value(lane);
  for (int lane = 0; lane < 32; ++lane) {
    SCOPED_TRACE(lane);
    if (lane < 16) {
      EXPECT_EQ(out[lane], lower_sum);
    } else if (upper == Upper_half::exits) {
      EXPECT_EQ(out[lane], -1);
    } else if (upper == Upper_half::shuffles_own_half) {
      EXPECT_EQ(out[lane], upper_sum);
    } else {
      // Idle lanes and lanes that only sync never change v.
      EXPECT_EQ(out[lane], lane_value(lane));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(UpperHalf, PartialMask,
                         testing::Values(Half_warp_case{"Exits", Upper_half::exits},
                                         Half_warp_case{"StaysIdle", Upper_half::stays_idle},
                                         Half_warp_case{"SyncsOwnHalf", Upper_half::syncs_own_half},
                                         Half_warp_case{"ShufflesOwnHalf",
                                                        Upper_half::shuffles_own_half}),
                         Case_name{});

// ---------------------------------------------------------------------------
// Value types.

__host__ __device__ std::uint64_t wide_value(int lane) {
  // The lane number enters both the top byte and the low 32 bits, so losing or mixing up either
  // 4-byte half changes the result. The cast comes before the shift because shifting an int by 56
  // is undefined.
  return 0x0123456789ABCDEFull ^ (std::uint64_t(lane) << 56 | std::uint64_t(lane) * 0x10001u);
}
// From lane 1 on the value exceeds the range of float, and lane 0 gives 1/3, which float would
// round differently, so a detour through float shows up.
__host__ __device__ double double_value(int lane) { return 1.0 / (lane + 3) + 1e200 * lane; }
__host__ __device__ float float_value(int lane) { return -0.5f * lane + 0.125f; }

struct Typed_record {
  std::uint64_t wide;
  double dbl;
  float flt;
};

__global__ void typed_shuffle_kernel(Typed_record* out) {
  const int lane = threadIdx.x;
  out[lane].wide = __shfl_xor_sync(kFullMask, wide_value(lane), 1);
  // Each lane names a different source here, unlike the broadcasts above: lane 0 reads lane 31 and
  // lane 31 reads lane 0.
  out[lane].dbl = __shfl_sync(kFullMask, double_value(lane), 31 - lane);
  out[lane].flt = __shfl_down_sync(kFullMask, float_value(lane), 2);
}

TEST(ShuffleTypes, SixtyFourBitAndFloatValuesArriveWhole) {
  std::vector<Typed_record> out(32);
  {
    const Declared_buffers declared(out);
    quill_platform::launch_kernel(typed_shuffle_kernel, dim3(1), dim3(32), 0, nullptr, out.data());
  }
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (int lane = 0; lane < 32; ++lane) {
    SCOPED_TRACE(lane);
    EXPECT_EQ(out[lane].wide, wide_value(lane ^ 1));
    // Exact comparison is right even for floating point, since a shuffle moves a value without
    // computing on it.
    EXPECT_EQ(out[lane].dbl, double_value(31 - lane));
    // Lanes 30 and 31 have no lane two above them and keep their own value.
    EXPECT_EQ(out[lane].flt, float_value(lane + 2 < 32 ? lane + 2 : lane));
  }
}

// ---------------------------------------------------------------------------
// __syncwarp.

constexpr int kSyncwarpThreads = 128;

// Lanes write, __syncwarp, then read the next lane's slot (among the lanes
// that stay).
__global__ void syncwarp_exchange_kernel(bool upper_half_exits, int* out) {
  // One array serves all threads of a block, which is what lets a lane read its neighbour's slot.
  int(&slots)[kSyncwarpThreads] = quill_platform::block_shared<int[kSyncwarpThreads]>();
  const int t = threadIdx.x;
  const int lane = t % warpSize;
  // Lanes that exit never fill their slots, so the ring below must close over the 16 that stay.
  if (upper_half_exits && lane >= 16) return;
  const int lanes = upper_half_exits ? 16 : 32;
  slots[t] = 5 * t + 1;
  // Without this, a lane could read its neighbour's slot before the neighbour has written it.
  __syncwarp();
  // `t - lane` is the first thread of the warp. Thread 47 is lane 15: with the upper half gone it
  // wraps to slot 32 and reads 161, otherwise it reads slot 48 and gets 241.
  out[t] = slots[t - lane + (lane + 1) % lanes];
}

class SyncWarp : public testing::TestWithParam<bool> {};

TEST_P(SyncWarp, OrdersSharedMemoryWithinTheWarpAndSkipsExitedLanes) {
  const bool upper_half_exits = GetParam();
  std::vector<int> out(kSyncwarpThreads, -1);
  {
    const Declared_buffers declared(out);
    // Both blocks write the same slots of out, which works because the value depends on the thread
    // index and not on the block.
    quill_platform::launch_kernel(syncwarp_exchange_kernel, dim3(2), dim3(kSyncwarpThreads), 0,
                                  nullptr, upper_half_exits, out.data());
  }
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const int lanes = upper_half_exits ? 16 : 32;
  for (int t = 0; t < kSyncwarpThreads; ++t) {
    const int lane = t % 32;
    if (lane >= lanes) {
      EXPECT_EQ(out[t], -1) << "thread " << t;
    } else {
      EXPECT_EQ(out[t], 5 * (t - lane + (lane + 1) % lanes) + 1) << "thread " << t;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(UpperHalfExits, SyncWarp, testing::Bool());

// ---------------------------------------------------------------------------
// Warp vote (quill_platform::warp_any).

// Every lane of warp w votes `lane == true_lane[w]`.
__global__ void warp_any_kernel(const int* true_lane, int* out) {
  const int lane = threadIdx.x % warpSize;
  // An entry of -1 matches no lane, so nobody in that warp votes true.
  out[threadIdx.x] = quill_platform::warp_any(lane == true_lane[threadIdx.x / warpSize]) ? 1 : 0;
}

TEST(WarpAny, EveryLaneSeesWhetherAnyLaneOfItsWarpVotedTrue) {
  // No lane, the first, the last and a middle one: each warp on its own.
  const std::vector<int> true_lane{-1, 0, 31, 13};
  // One warp of 32 threads per entry, so adding an entry to true_lane also enlarges the block.
  std::vector<int> out(true_lane.size() * 32, -1);
  {
    const Declared_buffers declared(true_lane, out);
    quill_platform::launch_kernel(warp_any_kernel, dim3(1), dim3(out.size()), 0, nullptr,
                                  true_lane.data(), out.data());
  }
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (size_t t = 0; t < out.size(); ++t) {
    // Thread 45 is in warp 1, whose entry is 0: lane 0 alone votes true, yet all 32 lanes must
    // report 1.
    ASSERT_EQ(out[t], true_lane[t / 32] >= 0 ? 1 : 0) << "thread " << t;
  }
}

}  // namespace
