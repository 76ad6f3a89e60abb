// The race detector of the emulated device: each hazard a kernel can commit
// on shared memory (an access the hardware does not order against a
// conflicting one, or wgmma reading generic-proxy writes that no proxy fence
// made visible) is reported on the first run, under every schedule order,
// with the block, both accesses and the offset; and the same kernel with the
// ordering in place runs clean.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cute/tensor.hpp>
#include <string>
#include <vector>

#include "quill_emu/race_checks.h"
#include "quill_emu/schedule_order.h"
#include "quill_platform/async_copy.h"
#include "quill_platform/barriers.h"
#include "quill_platform/device.h"
#include "quill_platform/fences.h"
#include "quill_platform/gmma.h"
#include "quill_platform/stmatrix.h"
#include "test_support.h"

namespace {

using namespace cute;
using bf16 = cutlass::bfloat16_t;

// Selects the access pattern that `hazard_kernel` runs, so one kernel covers the broken patterns
// and their ordered counterparts. Cases that share a `case` block in the kernel differ only in
// which synchronisation call runs, or on which side of the accesses it runs.
enum class Hazard {
  // Thread 0 stores, thread 32 loads the same word.
  store_load,
  store_syncthreads_load,
  // Warp 0 stores and hands over to warp 1 through named barrier 1.
  store_arrive_sync_load,
  // The arrival comes first, so it hands over nothing of the store that follows it.
  arrive_before_store,
  // Both warps only arrive. Arriving does not block, so warp 1 may load before warp 0 has stored.
  reader_arrives_instead_of_syncing,
  // Lane 0 stores, lane 1 of the same warp loads.
  lanes_without_syncwarp,
  lanes_with_syncwarp,
  lanes_with_shuffle_only,
  // Thread 0 copies 16 bytes with cp.async.
  copy_read_before_wait,
  copy_read_by_other_after_wait_without_barrier,
  // Thread 0 passes the barrier with its copy still in flight, so the barrier does not publish the
  // copied bytes.
  copy_waited_after_the_barrier,
  copy_wait_barrier_read,
  copy_never_waited,
  // Warp 0 stores an 8x8 matrix with stmatrix, warp 1 loads it.
  stmatrix_load,
  stmatrix_syncthreads_load,
  // Warpgroup 0 multiplies two tiles that both warpgroups stored.
  wgmma_operand_overwritten_before_wait,
  wgmma_operands_stored_without_barrier,
  wgmma_operand_overwritten_after_wait,
  wgmma_without_proxy_fence,
  // The fence is executed, but too late: the barrier has already handed over writes that are still
  // in the generic proxy.
  wgmma_fence_after_barrier,
  wgmma_fenced,
};

// Two warpgroups of 128 threads, or eight warps. It is the block size of the launch, the stride of
// the operand fill and the length of `out`.
constexpr int kThreads = 256;
constexpr int kTile = 64 * 64;  // bf16 elements of one wgmma operand tile
using Tile = decltype(tile_to_shape(GMMA::Layout_K_SW128_Atom<bf16>{}, Shape<_64, _64>{}));
using Ss = quill_platform::MMA_64x64x16_F32BF16BF16_SS<GMMA::Major::K, GMMA::Major::K>;
// Two tiles of 4096 two-byte elements, 16384 bytes. The other patterns use only the first few
// words of the same window.
constexpr std::size_t kSharedBytes = 2 * kTile * sizeof(bf16);

// Run by the 32 lanes of warp 0 together, since stmatrix is a warp-wide store. It fills 8 rows of
// 16 bytes, 128 bytes or words 0 to 31, which are the words warp 1 loads afterwards.
void store_matrix(std::uint32_t* words) {
  // The row index is taken modulo 8, so lanes 8 to 31 also form an address inside the matrix: lane
  // 13 gets row 5, at word 20.
  const int lane = threadIdx.x % 32;
  // Lane r < 8 names row r: 16 bytes apart.
  auto& row = *reinterpret_cast<cute::uint128_t*>(words + 4 * (lane % 8));
  quill_platform::SM90_U32x1_STSM_N::copy(static_cast<std::uint32_t>(lane), row);
}

// Both warpgroups fill the operands, then warpgroup 0 alone multiplies them. The correct order is
// store, proxy fence, barrier, wgmma, commit, wait; each wgmma hazard drops or moves one step of
// it, or puts a store before or after the wait.
void multiply(bf16* smem, Hazard hazard, float* out) {
  const int t = threadIdx.x;
  auto sA = make_tensor(make_smem_ptr(smem), Tile{});
  auto sB = make_tensor(make_smem_ptr(smem + kTile), Tile{});
  // The threads split the 8192 elements of both tiles with stride 256, 32 elements each: thread 5
  // writes 5, 261 and so on up to 7941. Half of what the wgmma reads therefore comes from
  // warpgroup 1, which is why a barrier of the whole block is needed.
  for (int i = t; i < 2 * kTile; i += kThreads) smem[i] = bf16(static_cast<float>(i % 7));
  // Each writing thread has to fence its own stores before the barrier, because wgmma reads shared
  // memory through the async proxy. The case without a barrier keeps this fence, so there the
  // barrier is the only thing missing.
  if (hazard != Hazard::wgmma_without_proxy_fence && hazard != Hazard::wgmma_fence_after_barrier) {
    quill_platform::fence_view_async_shared();
  }
  if (hazard != Hazard::wgmma_operands_stored_without_barrier) __syncthreads();
  if (hazard == Hazard::wgmma_fence_after_barrier) quill_platform::fence_view_async_shared();
  // Warpgroup 1 is only a writer. No block-wide barrier follows, so its threads can leave here
  // without holding up the others.
  if (t >= 128) return;
  auto mma = make_tiled_mma(Ss{});
  auto thread_mma = mma.get_slice(t);
  auto tCrA = thread_mma.partition_fragment_A(sA);
  auto tCrB = thread_mma.partition_fragment_B(sB);
  auto tCrD = partition_fragment_C(mma, Shape<_64, _64>{});
  quill_platform::warpgroup_arrive();
  // The first wgmma overwrites the accumulator registers, which hold no value yet. The later ones
  // must add to them: K is 64 and one instruction covers 16, so the loop makes four steps.
  mma.accumulate_ = GMMA::ScaleOut::Zero;
  for (int k = 0; k < size<2>(tCrA); ++k) {
    cute::gemm(mma, tCrA(_, _, k), tCrB(_, _, k), tCrD);
    mma.accumulate_ = GMMA::ScaleOut::One;
  }
  quill_platform::warpgroup_commit_batch();
  // Thread 5 belongs to the warpgroup that issued the wgmma, yet its store still races: the
  // operands may be read at any moment until the wait returns.
  if (hazard == Hazard::wgmma_operand_overwritten_before_wait && t == 5) sB(3, 9) = bf16(1.0f);
  // Waits until no committed batch is outstanding. Only after this may the operands be overwritten
  // or `tCrD` be read.
  quill_platform::warpgroup_wait<0>();
  if (hazard == Hazard::wgmma_operand_overwritten_after_wait && t == 5) sB(3, 9) = bf16(1.0f);
  out[t] = tCrD(0);
}

__global__ void hazard_kernel(Hazard hazard, const cute::uint128_t* source, float* out) {
  auto* smem = quill_platform::dynamic_shared_memory<std::uint32_t>();
  // The same window seen in 16-byte units: `chunks[0]` covers `smem[0]` to `smem[3]`.
  auto* chunks = reinterpret_cast<cute::uint128_t*>(smem);
  const int t = threadIdx.x;
  const int lane = t % 32;
  const int warp = t / 32;
  switch (hazard) {
    case Hazard::store_load:
    case Hazard::store_syncthreads_load:
      if (t == 0) smem[0] = 1;
      if (hazard == Hazard::store_syncthreads_load) __syncthreads();
      // Thread 32 is lane 0 of warp 1, so nothing local to a warp can order this load after the
      // store.
      if (t == 32) out[0] = static_cast<float>(smem[0]);
      break;
    case Hazard::store_arrive_sync_load:
    case Hazard::arrive_before_store:
    case Hazard::reader_arrives_instead_of_syncing:
      if (warp == 0) {
        if (hazard != Hazard::arrive_before_store) smem[lane] = lane;
        // The barrier expects 64 threads, the 32 of warp 0 and the 32 of warp 1. Both sides must
        // pass the same count and barrier number.
        quill_platform::named_barrier_arrive(64, 1);
        if (hazard == Hazard::arrive_before_store) smem[lane] = lane;
      } else if (warp == 1) {
        if (hazard == Hazard::reader_arrives_instead_of_syncing) {
          quill_platform::named_barrier_arrive(64, 1);
        } else {
          quill_platform::named_barrier_sync(64, 1);
        }
        // Reads in reverse, so the writer is a different lane: lane 0 loads word 31, stored by
        // thread 31.
        out[lane] = static_cast<float>(smem[31 - lane]);
      }
      break;
    case Hazard::lanes_without_syncwarp:
    case Hazard::lanes_with_syncwarp:
    case Hazard::lanes_with_shuffle_only:
      // The other warps take no part. The choice is made per warp and not per lane because the
      // warp sync and the full-mask shuffle below need all 32 lanes.
      if (warp != 0) break;
      if (lane == 0) smem[0] = 7;
      if (hazard == Hazard::lanes_with_syncwarp) __syncwarp();
      if (hazard == Hazard::lanes_with_shuffle_only) (void)__shfl_sync(0xffffffffu, lane, 0);
      if (lane == 1) out[0] = static_cast<float>(smem[0]);
      break;
    case Hazard::copy_read_before_wait:
    case Hazard::copy_read_by_other_after_wait_without_barrier:
    case Hazard::copy_waited_after_the_barrier:
    case Hazard::copy_wait_barrier_read:
    case Hazard::copy_never_waited:
      if (t == 0) {
        quill_platform::Cp_async_16::copy(source[0], chunks[0]);
        // Closes the group that holds the copy; `cp_async_wait<0>` waits for groups closed this
        // way.
        quill_platform::cp_async_fence();
        // Word 1 lies at byte offset 4 inside the copied 16 bytes, the `0x4` expected in the
        // report.
        if (hazard == Hazard::copy_read_before_wait) out[0] = static_cast<float>(smem[1]);
        // Two cases leave out the wait here: one makes it up after the barrier, the other never
        // does.
        if (hazard != Hazard::copy_waited_after_the_barrier &&
            hazard != Hazard::copy_never_waited) {
          quill_platform::cp_async_wait<0>();
        }
      }
      // `copy_read_before_wait` needs no barrier because thread 0 races with its own copy and
      // thread 32 does not load.
      if (hazard != Hazard::copy_read_by_other_after_wait_without_barrier &&
          hazard != Hazard::copy_read_before_wait) {
        __syncthreads();
      }
      if (t == 0 && hazard == Hazard::copy_waited_after_the_barrier) {
        quill_platform::cp_async_wait<0>();
      }
      // Word 2 is at byte offset 8, hence the `0x8` in the report of the case without a barrier.
      if (t == 32 && hazard != Hazard::copy_read_before_wait) out[1] = static_cast<float>(smem[2]);
      break;
    case Hazard::stmatrix_load:
    case Hazard::stmatrix_syncthreads_load:
      if (warp == 0) store_matrix(smem);
      if (hazard == Hazard::stmatrix_syncthreads_load) __syncthreads();
      if (warp == 1) out[lane] = static_cast<float>(smem[lane]);
      break;
    case Hazard::wgmma_operand_overwritten_before_wait:
    case Hazard::wgmma_operands_stored_without_barrier:
    case Hazard::wgmma_operand_overwritten_after_wait:
    case Hazard::wgmma_without_proxy_fence:
    case Hazard::wgmma_fence_after_barrier:
    case Hazard::wgmma_fenced:
      multiply(reinterpret_cast<bf16*>(smem), hazard, out);
      break;
  }
}

struct Hazard_case {
  const char* name;
  Hazard hazard;
  // Every pattern must be in the report; none means the launch runs clean.
  std::vector<std::string> report;
  friend void PrintTo(const Hazard_case& c, std::ostream* os) { *os << c.name; }
};

// Runs the kernel in two blocks and returns the error and report of that launch. The values in
// `out` are not checked; the fault is the whole result.
quill_emu::Device_error launch(Hazard hazard) {
  const Device_buffer<cute::uint128_t> source(1);
  Device_buffer<float> out(kThreads);
  return device_fault_of([&] {
    quill_platform::launch_kernel(hazard_kernel, dim3(2), dim3(kThreads), kSharedBytes, nullptr,
                                  hazard, source.data, out.data);
  });
}

// The schedule seed outlives a launch, so it is put back to 0 after each test, also when an
// assertion ended the test early.
class Race : public testing::TestWithParam<Hazard_case> {
 protected:
  void TearDown() override { quill_emu::set_schedule_seed(0); }
};

// Seed 0 is the first-in, first-out order; the others are pseudo-random but replayable.
const std::uint64_t kSeeds[] = {0, 1, 2, 3, 4};

TEST_P(Race, IsReportedUnderEveryScheduleOrderOrRunsClean) {
  const Hazard_case& c = GetParam();
  for (std::uint64_t seed : kSeeds) {
    SCOPED_TRACE("schedule seed " + std::to_string(seed));
    quill_emu::set_schedule_seed(seed);
    // Only cases that expect a report are skipped. The clean ones still run in such a build and
    // must succeed.
    if (!c.report.empty() && !quill_emu::device_accesses_instrumented()) {
      GTEST_SKIP() << "every hazard here involves a load or store of the kernel, which this "
                      "build (AddressSanitizer) does not instrument";
    }
    const quill_emu::Device_error fault = launch(c.hazard);
    if (c.report.empty()) {
      ASSERT_EQ(fault.error, cudaSuccess) << fault.report;
      continue;
    }
    EXPECT_EQ(fault.error, cudaErrorLaunchFailure);
    // Each pattern is searched for in the whole report, so the order of the list does not matter.
    for (const std::string& pattern : c.report) {
      EXPECT_THAT(fault.report, testing::ContainsRegex(pattern));
    }
  }
}

// A regular expression, hence the escaped parentheses; `[01]` allows either block to be the one
// reported. It stops before the offset so that a case can append its own. The blank after `0x4 `
// keeps that from matching an offset such as 0x40.
const char kRace[] = "race on shared memory in block \\([01], 0, 0\\) at offset ";

// One row for each enumerator of `Hazard`; a new one is not tested until it has a row here. The
// two proxy-fence cases do not start from `kRace`, because their report opens with different
// words.
INSTANTIATE_TEST_SUITE_P(
    Hazards, Race,
    testing::Values(
        Hazard_case{"StoreThenLoadOfAnotherWarp",
                    Hazard::store_load,
                    {std::string(kRace) + "0x0 of the shared window",
                     "thread 0 \\(warp 0, lane 0\\): generic store at .*\\+0x",
                     "thread 32 \\(warp 1, lane 0\\): generic load at .*\\+0x"}},
        Hazard_case{"StoreSyncthreadsLoad", Hazard::store_syncthreads_load, {}},
        Hazard_case{"StoreArriveSyncLoad", Hazard::store_arrive_sync_load, {}},
        Hazard_case{"ArriveBeforeTheStore",
                    Hazard::arrive_before_store,
                    {kRace, "warp 0, lane [0-9]+\\): generic store",
                     "warp 1, lane [0-9]+\\): generic load"}},
        Hazard_case{"ReaderArrivesInsteadOfSyncing",
                    Hazard::reader_arrives_instead_of_syncing,
                    {kRace, "generic store", "generic load"}},
        Hazard_case{"LanesWithoutSyncwarp",
                    Hazard::lanes_without_syncwarp,
                    {kRace, "thread 0 \\(warp 0, lane 0\\): generic store",
                     "thread 1 \\(warp 0, lane 1\\): generic load"}},
        Hazard_case{"LanesWithSyncwarp", Hazard::lanes_with_syncwarp, {}},
        // A shuffle exchanges registers; it is no memory barrier of the lanes.
        Hazard_case{"LanesWithAShuffleOnly",
                    Hazard::lanes_with_shuffle_only,
                    {kRace, "thread 1 \\(warp 0, lane 1\\): generic load"}},
        Hazard_case{"CopyReadBeforeItsWait",
                    Hazard::copy_read_before_wait,
                    {std::string(kRace) + "0x4 ",
                     "thread 0 \\(warp 0, lane 0\\): cp.async write, issued and not yet waited "
                     "for at .*\\+0x",
                     "thread 0 \\(warp 0, lane 0\\): generic load"}},
        Hazard_case{"CopyReadByAnotherThreadWithoutBarrier",
                    Hazard::copy_read_by_other_after_wait_without_barrier,
                    {std::string(kRace) + "0x8 ", "thread 0 \\(warp 0, lane 0\\): cp.async write",
                     "thread 32 \\(warp 1, lane 0\\): generic load"}},
        Hazard_case{"CopyWaitedAfterTheBarrier",
                    Hazard::copy_waited_after_the_barrier,
                    {kRace, "thread 0 \\(warp 0, lane 0\\): cp.async write",
                     "thread 32 \\(warp 1, lane 0\\): generic load"}},
        Hazard_case{"CopyNeverWaited",
                    Hazard::copy_never_waited,
                    {kRace, "cp.async write, issued and not yet waited for",
                     "thread 32 \\(warp 1, lane 0\\): generic load"}},
        Hazard_case{"CopyWaitBarrierRead", Hazard::copy_wait_barrier_read, {}},
        Hazard_case{"StmatrixThenLoadWithoutBarrier",
                    Hazard::stmatrix_load,
                    {kRace, "warp 0, lane [0-9]+\\): stmatrix store at .*\\+0x",
                     "warp 1, lane [0-9]+\\): generic load"}},
        Hazard_case{"StmatrixSyncthreadsLoad", Hazard::stmatrix_syncthreads_load, {}},
        Hazard_case{"WgmmaOperandOverwrittenBeforeItsWait",
                    Hazard::wgmma_operand_overwritten_before_wait,
                    {kRace, "thread 5 \\(warp 0, lane 5\\): generic store",
                     "the wgmma of warpgroup 0 \\(threads 0-127\\): wgmma shared-operand read, at "
                     "any time from issue to wait"}},
        // The first wgmma of the threads, with no synchronisation before it.
        Hazard_case{"WgmmaOperandsStoredWithoutBarrier",
                    Hazard::wgmma_operands_stored_without_barrier,
                    {kRace, "generic store",
                     "the wgmma of warpgroup 0 \\(threads 0-127\\): wgmma shared-operand read"}},
        Hazard_case{"WgmmaOperandOverwrittenAfterItsWait",
                    Hazard::wgmma_operand_overwritten_after_wait,
                    {}},
        Hazard_case{"WgmmaWithoutProxyFence",
                    Hazard::wgmma_without_proxy_fence,
                    {"missing proxy fence in block \\([01], 0, 0\\) at offset 0x",
                     "generic store.*\\(generic proxy\\)",
                     "the wgmma of warpgroup 0 \\(threads 0-127\\): wgmma shared-operand read "
                     "\\(async proxy\\)",
                     "executes no fence.proxy.async between the write and the barrier that "
                     "publishes it to the wgmma"}},
        Hazard_case{"WgmmaFenceAfterTheBarrier",
                    Hazard::wgmma_fence_after_barrier,
                    {"missing proxy fence in block",
                     "executes no fence.proxy.async between the write and the barrier"}},
        Hazard_case{"WgmmaFenced", Hazard::wgmma_fenced, {}}),
    Case_name{});

}  // namespace
