// Microbenchmarks of the performance model's memory terms, on the bulk copies
// and transaction barriers a producer built on them would use: the landing
// of one 16-bit key tile (64 rows of 1,152 bytes, 73,728 bytes) with every
// multiprocessor taking tiles at once; the issue-to-landing latency of one
// row alone; what L2 delivers to all multiprocessors when 2, 4 or 8 of them
// read each line; and the clock the multiprocessors sustain with their
// tensor cores and memory busy. Part of model_benchmarks.cu (its namespace
// and helpers); each figure is printed as "figure <name> <value>".
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

#include "quill_platform/bulk_copy.h"
#include "quill_platform/transaction_barrier.h"

namespace quill_model_benchmarks {

constexpr std::uint32_t kRowBytes = 1152;  // a 576-channel bf16 key row
constexpr int kTileRows = 64;
constexpr std::uint32_t kTileBytes = kRowBytes * kTileRows;
constexpr int kLandingTiles = 64;  // per multiprocessor, one in flight at a time
// Tiles 128 KiB apart: no two share a line, and 64 tiles of 132
// multiprocessors span 1.06 GiB, twenty times L2.
constexpr long long kTileStride = 128 << 10;

struct Tile_stage {
  alignas(128) std::uint8_t rows[kTileBytes];
  qp::Transaction_barrier full;
};

__device__ __forceinline__ long long global_nanoseconds() {
  long long ns;
  asm volatile("mov.u64 %0, %%globaltimer;" : "=l"(ns));
  return ns;
}

// One thread per block takes kLandingTiles tiles, each as `rows` row copies
// on one barrier, and waits for each before the next: the clocks from the
// first copy's issue to the completed wait, summed. kTileStride apart, so
// that the data comes from HBM.
__global__ void __launch_bounds__(32, 1)
    tile_landing_kernel(const std::uint8_t* cache, int rows, long long* clocks) {
  extern __shared__ char shared[];
  auto& stage = *reinterpret_cast<Tile_stage*>(shared);
  if (threadIdx.x != 0) return;
  qp::mbarrier_init(&stage.full, 1);
  qp::mbarrier_init_fence();
  long long total = 0;
  for (int tile = 0; tile < kLandingTiles; ++tile) {
    const std::uint8_t* source =
        cache + (blockIdx.x + static_cast<long long>(tile) * gridDim.x) * kTileStride;
    const long long start = clock64();
    qp::mbarrier_arrive_expect_tx(&stage.full, rows * kRowBytes);
    for (int row = 0; row < rows; ++row) {
      qp::bulk_copy_to_shared(stage.rows + row * kRowBytes, source + row * kRowBytes, kRowBytes,
                              &stage.full);
    }
    qp::mbarrier_wait(&stage.full, tile & 1);
    total += clock64() - start;
  }
  clocks[blockIdx.x] = total;
}

// L2 to the multiprocessors: block b reads the tiles of group b / readers,
// `passes` times, each tile in flight alone; every line of a group is read
// by `readers` blocks at once. The groups' tiles fit in L2, where a first
// run leaves them.
__global__ void __launch_bounds__(32, 1)
    l2_readers_kernel(const std::uint8_t* data, int readers, int tiles, int passes) {
  extern __shared__ char shared[];
  auto& stage = *reinterpret_cast<Tile_stage*>(shared);
  if (threadIdx.x != 0) return;
  qp::mbarrier_init(&stage.full, 1);
  qp::mbarrier_init_fence();
  const std::uint8_t* group =
      data + static_cast<long long>(blockIdx.x / readers) * tiles * kTileBytes;
  std::uint32_t parity = 0;
  for (int pass = 0; pass < passes; ++pass) {
    for (int tile = 0; tile < tiles; ++tile) {
      qp::mbarrier_arrive_expect_tx(&stage.full, kTileBytes);
      // Eight copies of 9,216 bytes: the rows of a page of 64 tokens are one
      // contiguous range.
      for (int part = 0; part < 8; ++part) {
        qp::bulk_copy_to_shared(stage.rows + part * (kTileBytes / 8),
                                group + tile * kTileBytes + part * (kTileBytes / 8), kTileBytes / 8,
                                &stage.full);
      }
      qp::mbarrier_wait(&stage.full, parity);
      parity ^= 1;
    }
  }
}

// The clock under load: the chained score MMAs on every multiprocessor while
// a thread of each streams tiles from HBM, clock64 against the global timer.
__global__ void __launch_bounds__(160, 1)
    sustained_clock_kernel(const std::uint8_t* cache, float* out, long long* clocks,
                           long long* nanoseconds) {
  extern __shared__ char shared[];
  auto& tiles = *reinterpret_cast<Mma_tiles*>(shared);
  auto& stage = *reinterpret_cast<Tile_stage*>(shared + sizeof(Mma_tiles));
  for (int i = threadIdx.x; i < 64 * kChannels; i += blockDim.x) {
    tiles.q[i] = Element(0.001f * (i % 7));
    tiles.k[i] = Element(0.001f * (i % 3));
  }
  if (threadIdx.x == 0) {
    qp::mbarrier_init(&stage.full, 1);
    qp::mbarrier_init_fence();
  }
  __syncthreads();
  const long long start_clock = clock64();
  const long long start_ns = global_nanoseconds();
  if (threadIdx.x >= 128) {
    if (threadIdx.x == 128) {
      for (int tile = 0; tile < 4 * kLandingTiles; ++tile) {
        const std::uint8_t* source =
            cache +
            (blockIdx.x + static_cast<long long>(tile % kLandingTiles) * gridDim.x) * kTileStride;
        qp::mbarrier_arrive_expect_tx(&stage.full, kTileBytes);
        for (int part = 0; part < 8; ++part) {
          qp::bulk_copy_to_shared(stage.rows + part * (kTileBytes / 8),
                                  source + part * (kTileBytes / 8), kTileBytes / 8, &stage.full);
        }
        qp::mbarrier_wait(&stage.full, tile & 1);
      }
    }
    return;
  }
  auto mma = make_tiled_mma(qp::MMA_64x64x16_F32BF16BF16_SS<GMMA::Major::K, GMMA::Major::K>{});
  auto thread = mma.get_slice(threadIdx.x);
  auto tQ = thread.partition_fragment_A(make_tensor(make_smem_ptr(tiles.q), Score_tile{}));
  auto tK = thread.partition_fragment_B(make_tensor(make_smem_ptr(tiles.k), Score_tile{}));
  auto scores = partition_fragment_C(mma, Shape<_64, _64>{});
  clear(scores);
  qp::warpgroup_fence_operand(scores);
  for (int repeat = 0; repeat < 16 * kChainRepeats; ++repeat) {
    qp::warpgroup_arrive();
    CUTE_UNROLL
    for (int k = 0; k < size<2>(tQ); ++k) gemm(mma, tQ(_, _, k), tK(_, _, k), scores);
    qp::warpgroup_commit_batch();
    qp::warpgroup_wait<0>();
  }
  qp::warpgroup_fence_operand(scores);
  float sum = 0.0f;
  for (int i = 0; i < size(scores); ++i) sum += scores(i);
  out[blockIdx.x * 128 + threadIdx.x] = sum;
  if (threadIdx.x == 0) {
    clocks[blockIdx.x] = clock64() - start_clock;
    nanoseconds[blockIdx.x] = global_nanoseconds() - start_ns;
  }
}

// Mean clocks from the first copy of `rows` rows to the completed wait, with
// `blocks` multiprocessors taking them at once: every multiprocessor and a
// whole tile, the loaded landing; one and one row, a copy's latency alone.
double landing_clocks(int blocks, int rows) {
  const long long tiles = static_cast<long long>(blocks) * kLandingTiles;
  const long long bytes = tiles * kTileStride;
  std::uint8_t* cache = nullptr;
  long long* clocks = nullptr;
  const int smem = sizeof(Tile_stage);
  bool ok = check(cudaMalloc(&cache, bytes), "cudaMalloc") &&
            check(cudaMemset(cache, 0x3c, bytes), "cudaMemset") &&
            check(cudaMalloc(&clocks, blocks * sizeof(long long)), "cudaMalloc") &&
            check(cudaFuncSetAttribute(tile_landing_kernel,
                                       cudaFuncAttributeMaxDynamicSharedMemorySize, smem),
                  "shared memory");
  std::vector<long long> host(blocks, 0);
  if (ok) {
    tile_landing_kernel<<<blocks, 32, smem>>>(cache, rows, clocks);  // warm-up
    tile_landing_kernel<<<blocks, 32, smem>>>(cache, rows, clocks);
    ok = check(cudaDeviceSynchronize(), "tile_landing_kernel") &&
         check(cudaMemcpy(host.data(), clocks, blocks * sizeof(long long), cudaMemcpyDeviceToHost),
               "copy");
  }
  cudaFree(cache);
  cudaFree(clocks);
  if (!ok) return -1.0;
  long long sum = 0;
  for (long long c : host) sum += c;
  return double(sum) / double(tiles);
}

// Bytes per second that L2 delivers to every multiprocessor with `readers`
// of them reading each line, after a first run that leaves the data in L2.
double l2_readers_bytes_per_s(int readers) {
  constexpr int kTiles = 4;
  constexpr int kPasses = 32;
  const int blocks = multiprocessor_count() / readers * readers;
  const long long bytes = static_cast<long long>(blocks / readers) * kTiles * kTileBytes;
  std::uint8_t* data = nullptr;
  cudaEvent_t begin = nullptr, end = nullptr;
  const int smem = sizeof(Tile_stage);
  bool ok = blocks > 0 && check(cudaMalloc(&data, bytes), "cudaMalloc") &&
            check(cudaMemset(data, 0x5a, bytes), "cudaMemset") &&
            check(cudaFuncSetAttribute(l2_readers_kernel,
                                       cudaFuncAttributeMaxDynamicSharedMemorySize, smem),
                  "shared memory") &&
            check(cudaEventCreate(&begin), "event") && check(cudaEventCreate(&end), "event");
  float ms = 0.0f;
  if (ok) {
    l2_readers_kernel<<<blocks, 32, smem>>>(data, readers, kTiles, 1);  // into L2
    ok = check(cudaEventRecord(begin), "event");
    l2_readers_kernel<<<blocks, 32, smem>>>(data, readers, kTiles, kPasses);
    ok = ok && check(cudaEventRecord(end), "event") &&
         check(cudaEventSynchronize(end), "l2_readers_kernel") &&
         check(cudaEventElapsedTime(&ms, begin, end), "event");
  }
  if (begin != nullptr) cudaEventDestroy(begin);
  if (end != nullptr) cudaEventDestroy(end);
  cudaFree(data);
  if (!ok || ms <= 0.0f) return -1.0;
  return double(blocks) * kTiles * kPasses * kTileBytes / (ms * 1e-3);
}

// The clock rate every multiprocessor kept through sustained_clock_kernel:
// the mean of its blocks' clocks over their global-timer nanoseconds.
double sustained_clock_hz() {
  const int blocks = multiprocessor_count();
  const long long bytes = static_cast<long long>(blocks) * kLandingTiles * kTileStride;
  std::uint8_t* cache = nullptr;
  float* out = nullptr;
  long long *clocks = nullptr, *nanoseconds = nullptr;
  const int smem = sizeof(Mma_tiles) + sizeof(Tile_stage);
  bool ok = blocks > 0 && check(cudaMalloc(&cache, bytes), "cudaMalloc") &&
            check(cudaMemset(cache, 0x3c, bytes), "cudaMemset") &&
            check(cudaMalloc(&out, blocks * 128 * sizeof(float)), "cudaMalloc") &&
            check(cudaMalloc(&clocks, blocks * sizeof(long long)), "cudaMalloc") &&
            check(cudaMalloc(&nanoseconds, blocks * sizeof(long long)), "cudaMalloc") &&
            check(cudaFuncSetAttribute(sustained_clock_kernel,
                                       cudaFuncAttributeMaxDynamicSharedMemorySize, smem),
                  "shared memory");
  std::vector<long long> host_clocks(blocks > 0 ? blocks : 0), host_ns(host_clocks.size());
  if (ok) {
    sustained_clock_kernel<<<blocks, 160, smem>>>(cache, out, clocks, nanoseconds);
    ok = check(cudaDeviceSynchronize(), "sustained_clock_kernel") &&
         check(cudaMemcpy(host_clocks.data(), clocks, blocks * sizeof(long long),
                          cudaMemcpyDeviceToHost),
               "copy") &&
         check(cudaMemcpy(host_ns.data(), nanoseconds, blocks * sizeof(long long),
                          cudaMemcpyDeviceToHost),
               "copy");
  }
  cudaFree(cache);
  cudaFree(out);
  cudaFree(clocks);
  cudaFree(nanoseconds);
  if (!ok) return -1.0;
  double rate = 0.0;
  for (int b = 0; b < blocks; ++b) {
    if (host_ns[b] <= 0) return -1.0;
    rate += double(host_clocks[b]) / double(host_ns[b]) * 1e9;
  }
  return rate / blocks;
}

}  // namespace quill_model_benchmarks
