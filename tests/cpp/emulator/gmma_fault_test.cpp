// Misused wgmma. On hardware these are undefined behaviour or a hang: a
// warpgroup that is not whole, threads that disagree on the instruction or
// on its commit groups, registers touched while pending or without the
// fence. The emulated device fails the launch with a report that says what
// went wrong instead of producing some answer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cute/tensor.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "quill_platform/device.h"
#include "quill_platform/fences.h"
#include "quill_platform/gmma.h"
#include "test_support.h"

namespace {

using namespace cute;
using bf16 = cutlass::bfloat16_t;

using Tile = decltype(tile_to_shape(GMMA::Layout_K_SW128_Atom<bf16>{}, Shape<_64, _64>{}));
using Ss = quill_platform::MMA_64x64x16_F32BF16BF16_SS<GMMA::Major::K, GMMA::Major::K>;
constexpr std::size_t kSmemBytes = 2 * 64 * 64 * sizeof(bf16);

enum class Misuse {
  no_arrive,
  descriptors_disagree,      // thread 37's first k-slice is another one
  commits_disagree,          // warp 1 commits after every k-slice
  warp_exits,                // warp 3 leaves before the wgmma
  warp_at_barrier,           // warp 3 waits at __syncthreads instead
  warp_skips_wgmma,          // warp 3 does nothing, the others never wait
  written_while_pending,     // thread 5 writes an accumulator before the wait
  rescaled_without_arrive,   // accumulators scaled after the wait, reused without a fence
  fragment_out_of_scope,     // the accumulators are a returned function's locals
  overlapping_accumulators,  // a second pending product on half of the first one's registers
  operand_outside_smem,      // B lies past the launch's dynamic shared memory
};

using Mma = decltype(make_tiled_mma(Ss{}));

template <class A, class B>
__attribute__((noinline)) void issue_on_local_accumulators(Mma& mma, const A& tCrA, const B& tCrB) {
  auto tCrD = partition_fragment_C(mma, Shape<_64, _64>{});
  quill_platform::warpgroup_arrive();
  cute::gemm(mma, tCrA(_, _, 0), tCrB(_, _, 0), tCrD);
  quill_platform::warpgroup_commit_batch();
}

__global__ void misuse_kernel(Misuse misuse) {
  const int t = threadIdx.x;
  const int warp = t / 32;
  bf16* smem = quill_platform::dynamic_shared_memory<bf16>();
  auto sA = make_tensor(make_smem_ptr(smem), Tile{});
  auto sB = make_tensor(make_smem_ptr(smem + 64 * 64), Tile{});
  for (int i = t; i < 64 * 64; i += blockDim.x) {
    sA(i / 64, i % 64) = bf16(1.0f);
    sB(i / 64, i % 64) = bf16(0.5f);
  }
  quill_platform::fence_view_async_shared();  // stores, then wgmma reads
  __syncthreads();
  auto mma = make_tiled_mma(Ss{});
  auto thread_mma = mma.get_slice(t);
  auto tCrA = thread_mma.partition_fragment_A(sA);
  auto tCrB = thread_mma.partition_fragment_B(sB);
  auto tCrD = partition_fragment_C(mma, Shape<_64, _64>{});

  if (warp == 3 && misuse == Misuse::warp_exits) return;
  if (warp == 3 && misuse == Misuse::warp_at_barrier) {
    __syncthreads();
    return;
  }
  if (warp == 3 && misuse == Misuse::warp_skips_wgmma) return;
  if (misuse == Misuse::overlapping_accumulators) {
    float registers[64];
    auto first = make_tensor(make_rmem_ptr(registers), tCrD.layout());
    auto second = make_tensor(make_rmem_ptr(registers + 16), tCrD.layout());
    quill_platform::warpgroup_arrive();
    cute::gemm(mma, tCrA(_, _, 0), tCrB(_, _, 0), first);
    cute::gemm(mma, tCrA(_, _, 1), tCrB(_, _, 1), second);
    quill_platform::warpgroup_commit_batch();
    quill_platform::warpgroup_wait<0>();
    return;
  }
  if (misuse == Misuse::fragment_out_of_scope) {
    issue_on_local_accumulators(mma, tCrA, tCrB);
    quill_platform::warpgroup_wait<0>();
    return;
  }

  if (misuse != Misuse::no_arrive) quill_platform::warpgroup_arrive();
  mma.accumulate_ = GMMA::ScaleOut::Zero;
  for (int k = 0; k < size<2>(tCrA); ++k) {
    const int slice = misuse == Misuse::descriptors_disagree && t == 37 && k == 0 ? 1 : k;
    cute::gemm(mma, tCrA(_, _, slice), tCrB(_, _, slice), tCrD);
    mma.accumulate_ = GMMA::ScaleOut::One;
    if (misuse == Misuse::commits_disagree && warp == 1) quill_platform::warpgroup_commit_batch();
  }
  quill_platform::warpgroup_commit_batch();
  if (misuse == Misuse::written_while_pending && t == 5) tCrD(0) = 1.0f;
  if (misuse == Misuse::warp_skips_wgmma) return;
  quill_platform::warpgroup_wait<0>();
  if (misuse == Misuse::rescaled_without_arrive) {
    for (int i = 0; i < size(tCrD); ++i) tCrD(i) *= 2.0f;
    cute::gemm(mma, tCrA(_, _, 0), tCrB(_, _, 0), tCrD);
    quill_platform::warpgroup_commit_batch();
    quill_platform::warpgroup_wait<0>();
  }
}

struct Misuse_case {
  const char* name;
  Misuse misuse;
  int threads;
  std::vector<std::string> report;  // regular expressions, each found in the report
  std::size_t smem = kSmemBytes;
  cudaError_t error = cudaErrorLaunchFailure;
  friend void PrintTo(const Misuse_case& c, std::ostream* os) { *os << c.name; }
};

class WgmmaFault : public testing::TestWithParam<Misuse_case> {};

TEST_P(WgmmaFault, FailsTheLaunchWithAReport) {
  const Misuse_case& c = GetParam();
  const quill_emu::Device_error fault = device_fault_of([&] {
    quill_platform::launch_kernel(misuse_kernel, dim3(1), dim3(c.threads), c.smem, nullptr,
                                  c.misuse);
  });
  EXPECT_EQ(fault.error, c.error);
  for (const std::string& pattern : c.report) {
    EXPECT_THAT(fault.report, testing::ContainsRegex(pattern));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Misuses, WgmmaFault,
    testing::Values(
        Misuse_case{"NoArriveBeforeTheFirstWgmma",
                    Misuse::no_arrive,
                    128,
                    {"thread [0-9]+ \\(warpgroup 0\\): wgmma with no warpgroup_arrive"}},
        Misuse_case{"WarpgroupOfSixtyFourThreads",
                    Misuse::no_arrive,
                    64,
                    {"the block has 64 threads, so warpgroup 0 is not whole"}},
        Misuse_case{"DescriptorsDisagree",
                    Misuse::descriptors_disagree,
                    128,
                    {"thread 37 \\(warpgroup 0\\): its wgmma 0 differs from thread [0-9]+'s"}},
        Misuse_case{"CommitGroupsDisagree",
                    Misuse::commits_disagree,
                    128,
                    {"its commit group 0 holds wgmma 0..[03], thread [0-9]+'s holds wgmma "
                     "0..[03]: the threads of a warpgroup commit together"}},
        // The waiting warps may find warp 3 gone (a fault) or not yet gone (a
        // deadlock once it has).
        Misuse_case{"WarpExitsBeforeTheWgmma",
                    Misuse::warp_exits,
                    128,
                    {"wgmma wait_group 0,? for commit group 0"}},
        Misuse_case{"WarpWaitsAtABarrier",
                    Misuse::warp_at_barrier,
                    128,
                    {"deadlock in block \\(0, 0, 0\\)",
                     "warp 0: lanes 0xffffffff wait on warpgroup 0 wgmma wait_group 0, for commit "
                     "group 0",
                     "warp 3: lanes 0xffffffff wait on __syncthreads"}},
        Misuse_case{"WarpSkipsTheWgmma",
                    Misuse::warp_skips_wgmma,
                    128,
                    {"warpgroup 0: wgmma 0 was issued by only 96 of the warpgroup's 128 threads"}},
        Misuse_case{"AccumulatorWrittenWhilePending",
                    Misuse::written_while_pending,
                    128,
                    {"thread 5 \\(warpgroup 0\\): accumulator register 0 of its wgmma 3 was "
                     "written while the wgmma was pending"}},
        Misuse_case{"AccumulatorsRescaledWithoutArrive",
                    Misuse::rescaled_without_arrive,
                    128,
                    {"thread [0-9]+ \\(warpgroup 0\\): accumulator register .* was written after "
                     "warpgroup_wait and is used by the next wgmma with no warpgroup_arrive"}},
        Misuse_case{
            "FragmentOutOfScopeAtTheWait",
            Misuse::fragment_out_of_scope,
            128,
            {"thread [0-9]+ \\(warpgroup 0\\): the accumulator registers of its wgmma 0 are "
             "in a stack frame that returned"}},
        Misuse_case{"OverlappingAccumulators",
                    Misuse::overlapping_accumulators,
                    128,
                    {"the accumulators of its wgmma 1 share registers with those of its pending "
                     "wgmma 0"}},
        // The tiles are written past the end too, which plain stores do not
        // check; the descriptor read does.
        Misuse_case{"OperandOutsideSharedMemory",
                    Misuse::operand_outside_smem,
                    128,
                    {"wgmma operand chunk at shared address 0x2000 .* lies outside the block's "
                     "8192 bytes of shared memory"},
                    kSmemBytes / 2,
                    cudaErrorIllegalAddress}),
    Case_name{});

}  // namespace
