// Multiply-add rate of the emulated device's warpgroup MMAs, on the shapes
// that dominate the attention kernel's emulated cost. Per key block:
// - scores, 64 x 64 x 576: SS wgmma m64n64k16, 36 k-slices, A the query tile
//   and B the key tile, both 64 x 576 K-major in 128-byte swizzle;
// - values, 64 x 512 x 64: RS wgmma m64n256k16, A the probabilities in
//   registers, B the key tile's first 512 columns seen MN-major, 4 k-slices
//   times 2 halves of N.
// One warpgroup per block, written with CuTe as a kernel would be. Prints
// multiply-adds per second per core for one block alone and for a grid that
// keeps every worker busy.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cute/tensor.hpp>
#include <thread>
#include <vector>

#include "quill_platform/device.h"
#include "quill_platform/gmma.h"

namespace {

using namespace cute;
using bf16 = cutlass::bfloat16_t;

constexpr int kHeadDim = 576;
constexpr int kHeadDimV = 512;
using Tile =
    decltype(tile_to_shape(GMMA::Layout_K_SW128_Atom<bf16>{}, Shape<_64, Int<kHeadDim>>{}));
using Value_view =
    decltype(composition(Tile{}, make_layout(Shape<Int<kHeadDimV>, _64>{}, GenRowMajor{})));
constexpr std::size_t kTileBytes = 64 * kHeadDim * sizeof(bf16);
constexpr double kMultiplyAddsPerKeyBlock = 64.0 * 64 * kHeadDim + 64.0 * kHeadDimV * 64;

__global__ void key_blocks_kernel(const bf16* q, const bf16* k, int key_blocks, float* out) {
  const int t = threadIdx.x;
  bf16* smem = quill_platform::dynamic_shared_memory<bf16>();
  auto sQ = make_tensor(make_smem_ptr(smem), Tile{});
  auto sK = make_tensor(make_smem_ptr(smem + kTileBytes / sizeof(bf16)), Tile{});
  auto sV = make_tensor(sK.data(), Value_view{});
  for (int i = t; i < 64 * kHeadDim; i += 128) {
    sQ(i / kHeadDim, i % kHeadDim) = q[i];
    sK(i / kHeadDim, i % kHeadDim) = k[i];
  }
  __syncthreads();

  auto score_mma =
      make_tiled_mma(quill_platform::MMA_64x64x16_F32BF16BF16_SS<GMMA::Major::K, GMMA::Major::K>{});
  auto value_mma = make_tiled_mma(
      quill_platform::MMA_64x256x16_F32BF16BF16_RS<GMMA::Major::K, GMMA::Major::MN>{});
  auto score_thread = score_mma.get_slice(t);
  auto value_thread = value_mma.get_slice(t);
  auto tSrQ = score_thread.partition_fragment_A(sQ);
  auto tSrK = score_thread.partition_fragment_B(sK);
  auto tSrS = partition_fragment_C(score_mma, Shape<_64, _64>{});
  auto tOrV = value_thread.partition_fragment_B(sV);
  auto tOrP = make_tensor<bf16>(partition_shape_A(value_mma, Shape<_64, _64>{}));
  auto tOrO = partition_fragment_C(value_mma, Shape<_64, Int<kHeadDimV>>{});
  clear(tOrO);

  for (int block = 0; block < key_blocks; ++block) {
    quill_platform::warpgroup_fence_operand(tSrS);
    quill_platform::warpgroup_arrive();
    score_mma.accumulate_ = GMMA::ScaleOut::Zero;
    for (int s = 0; s < size<2>(tSrQ); ++s) {
      cute::gemm(score_mma, tSrQ(_, _, s), tSrK(_, _, s), tSrS);
      score_mma.accumulate_ = GMMA::ScaleOut::One;
    }
    quill_platform::warpgroup_commit_batch();
    quill_platform::warpgroup_wait<0>();
    quill_platform::warpgroup_fence_operand(tSrS);

    // The score accumulator, pairwise in 16 bits, is the A fragment.
    for (int i = 0; i < size(tOrP); ++i) tOrP(i) = bf16(tSrS(i) * 0.001f);

    quill_platform::warpgroup_fence_operand(tOrO);
    quill_platform::warpgroup_arrive();
    for (int s = 0; s < size<2>(tOrP); ++s)
      cute::gemm(value_mma, tOrP(_, _, s), tOrV(_, _, s), tOrO);
    quill_platform::warpgroup_commit_batch();
    quill_platform::warpgroup_wait<0>();
    quill_platform::warpgroup_fence_operand(tOrO);
  }
  float sum = 0;
  for (int i = 0; i < size(tOrO); ++i) sum += tOrO(i);
  out[blockIdx.x * 128 + t] = sum;
}

// Seconds for `blocks` blocks of `key_blocks` key blocks each.
double run(int blocks, int key_blocks, const std::vector<bf16>& q, const std::vector<bf16>& k) {
  std::vector<float> out(blocks * 128);
  const auto start = std::chrono::steady_clock::now();
  quill_platform::launch_kernel(key_blocks_kernel, dim3(blocks), dim3(128), 2 * kTileBytes, nullptr,
                                q.data(), k.data(), key_blocks, out.data());
  const auto end = std::chrono::steady_clock::now();
  if (cudaGetLastError() != cudaSuccess) {
    std::fprintf(stderr, "launch failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int key_blocks = argc > 1 ? std::atoi(argv[1]) : 32;
  std::vector<bf16> q(64 * kHeadDim), k(64 * kHeadDim);
  for (int i = 0; i < 64 * kHeadDim; ++i) {
    q[i] = bf16(static_cast<float>(i % 13) / 13 - 0.5f);
    k[i] = bf16(static_cast<float>(i % 7) / 7 - 0.5f);
  }
  cudaFuncSetAttribute(key_blocks_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize,
                       static_cast<int>(2 * kTileBytes));
  // Warm-up: every worker's fiber stacks and the unit's buffers.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  run(4 * cores, 1, q, k);

  // The best of a few runs: the machine may be busy with other work.
  auto best = [&](int blocks) {
    double seconds = run(blocks, key_blocks, q, k);
    for (int i = 0; i < 2; ++i) seconds = std::min(seconds, run(blocks, key_blocks, q, k));
    return seconds;
  };
  const double one = best(1);
  std::printf("1 block of %d key blocks on 1 core: %.3f s, %.3g multiply-adds/s per core\n",
              key_blocks, one, kMultiplyAddsPerKeyBlock * key_blocks / one);

  const int blocks = 4 * cores;
  const double all = best(blocks);
  std::printf("%d blocks of %d key blocks on %d cores: %.3f s, %.3g multiply-adds/s per core\n",
              blocks, key_blocks, cores, all,
              kMultiplyAddsPerKeyBlock * key_blocks * blocks / all / cores);
  return 0;
}
