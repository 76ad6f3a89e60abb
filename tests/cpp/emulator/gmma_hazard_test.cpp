// wgmma hazards that a kernel can fall into and that the emulated device
// must expose as the hardware would, with a wrong answer rather than a lucky
// one: accumulators read before the covering wait, shared operands or A
// registers changed before it; and the asynchronous behaviour a correct
// kernel relies on: chained k-slices across pending groups, and waits that
// leave the newest groups pending.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cute/tensor.hpp>
#include <vector>

#include "quill_platform/device.h"
#include "quill_platform/fences.h"
#include "quill_platform/gmma.h"
#include "test_support.h"

namespace {

using namespace cute;
using bf16 = cutlass::bfloat16_t;

constexpr int kK = 64;
using Tile = decltype(tile_to_shape(GMMA::Layout_K_SW128_Atom<bf16>{}, Shape<_64, Int<kK>>{}));
using Ss = quill_platform::MMA_64x64x16_F32BF16BF16_SS<GMMA::Major::K, GMMA::Major::K>;
using Rs = quill_platform::MMA_64x256x16_F32BF16BF16_RS<GMMA::Major::K, GMMA::Major::K>;
using Tile_b256 =
    decltype(tile_to_shape(GMMA::Layout_K_SW128_Atom<bf16>{}, Shape<Int<256>, Int<kK>>{}));
constexpr std::size_t kTileBytes = 64 * kK * sizeof(bf16);

std::vector<bf16> values(int count, int seed) {
  std::vector<bf16> v(count);
  for (int i = 0; i < count; ++i) v[i] = bf16(static_cast<float>((i * 37 + seed) % 17 - 8) / 8);
  return v;
}

// a: 64 x K row-major, b: N x K row-major (row n is column n of the product).
// The values are multiples of 1/8 in [-1, 1]: products are multiples of
// 1/64, and every partial sum of K = 64 of them is exact in float32, so
// results compare exactly.
std::vector<float> product(const std::vector<bf16>& a, const std::vector<bf16>& b, int n_extent,
                           float scale = 1.0f) {
  std::vector<float> d(64 * n_extent);
  for (int m = 0; m < 64; ++m) {
    for (int n = 0; n < n_extent; ++n) {
      double sum = 0;
      for (int k = 0; k < kK; ++k)
        sum += double(float(a[m * kK + k])) * double(float(b[n * kK + k]));
      d[m * n_extent + n] = static_cast<float>(sum * scale);
    }
  }
  return d;
}

template <class Layout>
auto load_tile(bf16* smem, const bf16* source, Layout layout) {
  auto tile = make_tensor(make_smem_ptr(smem), layout);
  for (int i = threadIdx.x; i < size(tile); i += 128) tile(i / kK, i % kK) = source[i];
  return tile;
}

template <class Fragment, class Output>
void store(const Fragment& fragment, Output& out) {
  for (int i = 0; i < size(fragment); ++i) out(i) = fragment(i);
}

template <class Mma, class A, class B, class D>
void issue_slices(Mma& mma, const A& tCrA, const B& tCrB, D& tCrD, bool commit_each) {
  mma.accumulate_ = GMMA::ScaleOut::Zero;
  for (int k = 0; k < size<2>(tCrA); ++k) {
    cute::gemm(mma, tCrA(_, _, k), tCrB(_, _, k), tCrD);
    mma.accumulate_ = GMMA::ScaleOut::One;
    if (commit_each) quill_platform::warpgroup_commit_batch();
  }
  if (!commit_each) quill_platform::warpgroup_commit_batch();
}

enum class Ss_scenario {
  read_before_wait,         // early: the accumulators between commit and wait
  overwrite_b_before_wait,  // B negated between commit and wait
  one_group_per_slice,      // four pending groups chained on one accumulator
  wait_one_of_two,          // early: first product after wait<1>, second still pending
};

// Outputs: `early` D and `early2` D2 where the scenario reads them before
// the final wait, `late` and `late2` after it.
__global__ void ss_kernel(const bf16* a, const bf16* b, const bf16* b2, Ss_scenario scenario,
                          float* early, float* early2, float* late, float* late2) {
  bf16* smem = quill_platform::dynamic_shared_memory<bf16>();
  auto sA = load_tile(smem, a, Tile{});
  auto sB = load_tile(smem + 64 * kK, b, Tile{});
  auto sB2 = load_tile(smem + 128 * kK, b2, Tile{});
  quill_platform::fence_view_async_shared();  // stores, then wgmma reads
  __syncthreads();
  auto mma = make_tiled_mma(Ss{});
  auto thread_mma = mma.get_slice(threadIdx.x);
  auto gD = make_tensor(make_gmem_ptr(late), make_layout(Shape<_64, _64>{}, GenRowMajor{}));
  auto tCgD = thread_mma.partition_C(gD);
  auto tCgEarly = thread_mma.partition_C(
      make_tensor(make_gmem_ptr(early), make_layout(Shape<_64, _64>{}, GenRowMajor{})));
  auto tCgEarly2 = thread_mma.partition_C(
      make_tensor(make_gmem_ptr(early2), make_layout(Shape<_64, _64>{}, GenRowMajor{})));
  auto tCgD2 = thread_mma.partition_C(
      make_tensor(make_gmem_ptr(late2), make_layout(Shape<_64, _64>{}, GenRowMajor{})));
  auto tCrA = thread_mma.partition_fragment_A(sA);
  auto tCrB = thread_mma.partition_fragment_B(sB);
  auto tCrD = thread_mma.partition_fragment_C(gD);
  auto tCrD2 = thread_mma.partition_fragment_C(gD);

  quill_platform::warpgroup_arrive();
  issue_slices(mma, tCrA, tCrB, tCrD, scenario == Ss_scenario::one_group_per_slice);
  switch (scenario) {
    case Ss_scenario::read_before_wait:
      store(tCrD, tCgEarly);
      break;
    case Ss_scenario::overwrite_b_before_wait:
      for (int i = threadIdx.x; i < size(sB); i += 128) sB(i / kK, i % kK) = -sB(i / kK, i % kK);
      break;
    case Ss_scenario::one_group_per_slice:
      break;
    case Ss_scenario::wait_one_of_two:
      issue_slices(mma, tCrA, thread_mma.partition_fragment_B(sB2), tCrD2, false);
      quill_platform::warpgroup_wait<1>();
      store(tCrD, tCgEarly);
      store(tCrD2, tCgEarly2);
      break;
  }
  quill_platform::warpgroup_wait<0>();
  store(tCrD, tCgD);
  if (scenario == Ss_scenario::wait_one_of_two) store(tCrD2, tCgD2);
}

struct Ss_run {
  std::vector<bf16> a = values(64 * kK, 3), b = values(64 * kK, 5), b2 = values(64 * kK, 11);
  std::vector<float> early = std::vector<float>(64 * 64, 0.0f);
  std::vector<float> early2 = early, late = early, late2 = early;

  explicit Ss_run(Ss_scenario scenario) {
    constexpr std::size_t bytes = 3 * kTileBytes;
    {
      const Declared_buffers declared(a, b, b2, early, early2, late, late2);
      quill_platform::launch_kernel(ss_kernel, dim3(1), dim3(128), bytes, nullptr, a.data(),
                                    b.data(), b2.data(), scenario, early.data(), early2.data(),
                                    late.data(), late2.data());
    }
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
};

TEST(WgmmaHazard, AccumulatorsReadBeforeTheWaitAreNaN) {
  const Ss_run run(Ss_scenario::read_before_wait);
  for (float v : run.early) ASSERT_TRUE(std::isnan(v));
  EXPECT_EQ(run.late, product(run.a, run.b, 64));
}

TEST(WgmmaHazard, SharedOperandOverwrittenBeforeTheWaitChangesTheResult) {
  // The data the race gives (race_test.cpp has its report).
  const Race_checks_off racy_on_purpose;
  const Ss_run run(Ss_scenario::overwrite_b_before_wait);
  EXPECT_NE(run.late, product(run.a, run.b, 64));
  // The unit reads shared memory at the wait: what it finds there then.
  EXPECT_EQ(run.late, product(run.a, run.b, 64, -1.0f));
}

TEST(WgmmaAsynchrony, KSlicesChainAcrossPendingCommitGroups) {
  const Ss_run run(Ss_scenario::one_group_per_slice);
  EXPECT_EQ(run.late, product(run.a, run.b, 64));
}

TEST(WgmmaAsynchrony, WaitOneLeavesTheNewestGroupPending) {
  const Ss_run run(Ss_scenario::wait_one_of_two);
  EXPECT_EQ(run.early, product(run.a, run.b, 64));
  for (float v : run.early2) ASSERT_TRUE(std::isnan(v));
  EXPECT_EQ(run.late2, product(run.a, run.b2, 64));
}

// Each warpgroup multiplies A by its own B: their groups and results are
// their own.
__global__ void two_warpgroups_kernel(const bf16* a, const bf16* b, float* d) {
  const int warpgroup = threadIdx.x / 128;
  bf16* smem = quill_platform::dynamic_shared_memory<bf16>();
  auto sA = make_tensor(make_smem_ptr(smem), Tile{});
  auto sB = make_tensor(make_smem_ptr(smem + 64 * kK * (1 + warpgroup)), Tile{});
  for (int i = threadIdx.x; i < 64 * kK; i += 256) sA(i / kK, i % kK) = a[i];
  for (int i = threadIdx.x % 128; i < 64 * kK; i += 128) {
    sB(i / kK, i % kK) = b[warpgroup * 64 * kK + i];
  }
  quill_platform::fence_view_async_shared();  // stores, then wgmma reads
  __syncthreads();
  auto mma = make_tiled_mma(Ss{});
  auto thread_mma = mma.get_slice(threadIdx.x % 128);
  auto gD = make_tensor(make_gmem_ptr(d + warpgroup * 64 * 64),
                        make_layout(Shape<_64, _64>{}, GenRowMajor{}));
  auto tCrD = thread_mma.partition_fragment_C(gD);
  quill_platform::warpgroup_arrive();
  issue_slices(mma, thread_mma.partition_fragment_A(sA), thread_mma.partition_fragment_B(sB), tCrD,
               false);
  quill_platform::warpgroup_wait<0>();
  auto tCgD = thread_mma.partition_C(gD);
  store(tCrD, tCgD);
}

TEST(WgmmaAsynchrony, TwoWarpgroupsComputeTheirOwnProducts) {
  const std::vector<bf16> a = values(64 * kK, 3), b = values(2 * 64 * kK, 17);
  std::vector<float> d(2 * 64 * 64);
  {
    const Declared_buffers declared(a, b, d);
    quill_platform::launch_kernel(two_warpgroups_kernel, dim3(1), dim3(256), 3 * kTileBytes,
                                  nullptr, a.data(), b.data(), d.data());
  }
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<bf16> b0(b.begin(), b.begin() + 64 * kK), b1(b.begin() + 64 * kK, b.end());
  EXPECT_EQ(std::vector<float>(d.begin(), d.begin() + 64 * 64), product(a, b0, 64));
  EXPECT_EQ(std::vector<float>(d.begin() + 64 * 64, d.end()), product(a, b1, 64));
}

__global__ void rs_kernel(const bf16* a, const bf16* b, bool overwrite_a, float* d) {
  bf16* smem = quill_platform::dynamic_shared_memory<bf16>();
  auto sB = load_tile(smem, b, Tile_b256{});
  quill_platform::fence_view_async_shared();  // stores, then wgmma reads
  __syncthreads();
  auto mma = make_tiled_mma(Rs{});
  auto thread_mma = mma.get_slice(threadIdx.x);
  auto gA = make_tensor(make_gmem_ptr(a), make_layout(Shape<_64, Int<kK>>{}, GenRowMajor{}));
  auto gD = make_tensor(make_gmem_ptr(d), make_layout(Shape<_64, _256>{}, GenRowMajor{}));
  auto tCrA = thread_mma.partition_fragment_A(gA);
  copy(thread_mma.partition_A(gA), tCrA);
  auto tCrB = thread_mma.partition_fragment_B(sB);
  auto tCrD = thread_mma.partition_fragment_C(gD);
  quill_platform::warpgroup_arrive();
  mma.accumulate_ = GMMA::ScaleOut::Zero;
  for (int k = 0; k < size<2>(tCrA); ++k) {
    cute::gemm(mma, tCrA(_, _, k), tCrB(_, _, k), tCrD);
    mma.accumulate_ = GMMA::ScaleOut::One;
  }
  quill_platform::warpgroup_commit_batch();
  if (overwrite_a) {
    for (int i = 0; i < size(tCrA); ++i) tCrA(i) = -tCrA(i);
  }
  quill_platform::warpgroup_wait<0>();
  auto tCgD = thread_mma.partition_C(gD);
  store(tCrD, tCgD);
}

TEST(WgmmaHazard, RegisterAOverwrittenBeforeTheWaitChangesTheResult) {
  const std::vector<bf16> a = values(64 * kK, 7), b = values(256 * kK, 13);
  std::vector<float> d(64 * 256);
  constexpr std::size_t bytes = 256 * kK * sizeof(bf16);
  for (bool overwrite : {false, true}) {
    {
      const Declared_buffers declared(a, b, d);
      quill_platform::launch_kernel(rs_kernel, dim3(1), dim3(128), bytes, nullptr, a.data(),
                                    b.data(), overwrite, d.data());
    }
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    if (overwrite) {
      EXPECT_NE(d, product(a, b, 256));
      EXPECT_EQ(d, product(a, b, 256, -1.0f));
    } else {
      EXPECT_EQ(d, product(a, b, 256));
    }
  }
}

}  // namespace
