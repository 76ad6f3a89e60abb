// Microbenchmarks of the figures the performance model of the SASS report
// (scripts/sass_report/model.py) takes as assumptions because no document
// settles them: the throughput of the F2FP conversions of the fp8 producers,
// the L2 round trip of 16-byte global loads like theirs, the rate of the
// score MMAs (m64n64k16 bf16, both operands in shared memory, one chained
// accumulator), and the share of HBM's peak bandwidth that streaming reads
// reach (on which the predictions of HBM-bound shapes rest); and, on bulk
// copies (copy_benchmarks.cuh), a key tile's landing with every
// multiprocessor streaming, a lone copy's latency, L2's delivery with 2, 4
// and 8 readers of each line, and the clock sustained under load. Built by the
// CUDA flavour for sm_90a; without a GPU the report only checks that each
// kernel's SASS holds its instruction. On a GPU
// scripts/run_gpu_checks.sh runs it (through `python -m sass_report.benchmarks`),
// which prints each figure beside the model's assumption.
//
// Each figure is printed as "figure <name> <value>", one a line.

#include <cuda_runtime.h>
#include <cutlass/bfloat16.h>

#include <cstdint>
#include <cstdio>
#include <cute/tensor.hpp>
#include <numeric>
#include <random>
#include <vector>

#include "quill_platform/e4m3_decode.h"
#include "quill_platform/gmma.h"

namespace quill_model_benchmarks {

using namespace cute;
namespace qp = quill_platform;

constexpr int kSubPartitions = 4;
constexpr int kLanes = 32;

// Conversions: every thread runs kChains independent chains (each step
// converts the previous result), and 32 warps per block keep every
// sub-partition's conversion unit busy, so that the unit's rate, not its
// latency, sets the time.
constexpr int kChains = 8;
constexpr int kConversionThreads = 1024;
constexpr int kConversionSteps = 4096;

__global__ void __launch_bounds__(kConversionThreads, 1)
    f2fp_e4m3_kernel(const uint32_t* in, uint32_t* out, long long* clocks) {
  uint32_t value[kChains];
  for (int c = 0; c < kChains; ++c) value[c] = in[threadIdx.x * kChains + c];
  __syncthreads();
  const long long start = clock64();
  for (int step = 0; step < kConversionSteps; ++step) {
#pragma unroll
    for (int c = 0; c < kChains; ++c) value[c] = qp::e4m3x2_to_f16x2(value[c]);
  }
  __syncthreads();
  const long long stop = clock64();
  for (int c = 0; c < kChains; ++c) out[threadIdx.x * kChains + c] = value[c];
  if (threadIdx.x == 0) clocks[blockIdx.x] = stop - start;
}

__global__ void __launch_bounds__(kConversionThreads, 1)
    f2fp_bf16_kernel(const uint32_t* in, uint32_t* out, long long* clocks) {
  uint32_t value[kChains];
  for (int c = 0; c < kChains; ++c) value[c] = in[threadIdx.x * kChains + c];
  __syncthreads();
  const long long start = clock64();
  for (int step = 0; step < kConversionSteps; ++step) {
#pragma unroll
    for (int c = 0; c < kChains; ++c) {
      // Two float32 to a bf16 pair, as the producer packs a converted row.
      const float low = __uint_as_float(value[c]);
      const float high = __uint_as_float(value[(c + 1) % kChains]);
      asm("cvt.rn.bf16x2.f32 %0, %1, %2;" : "=r"(value[c]) : "f"(high), "f"(low));
    }
  }
  __syncthreads();
  const long long stop = clock64();
  for (int c = 0; c < kChains; ++c) out[threadIdx.x * kChains + c] = value[c];
  if (threadIdx.x == 0) clocks[blockIdx.x] = stop - start;
}

// L2 round trip: one thread follows a random cycle through 16-byte records
// (each holds the index of the next one), one record per 128-byte line, 2 MiB
// of lines spread over 8 MiB: past L1, well inside L2. A first lap brings
// them into L2; the second is timed.
constexpr int kChaseSteps = 16384;

__global__ void l2_round_trip_kernel(const uint4* records, int first, int* last,
                                     long long* clocks) {
  // The whole record feeds the next address (its other words are zero), so
  // that each step is one 16-byte load.
  const auto next = [records](int at) {
    const uint4 record = records[at];
    return static_cast<int>(record.x + record.y + record.z + record.w);
  };
  int index = first;
  for (int step = 0; step < kChaseSteps; ++step) index = next(index);
  const long long start = clock64();
  for (int step = 0; step < kChaseSteps; ++step) index = next(index);
  const long long stop = clock64();
  *last = index;
  *clocks = stop - start;
}

// The score MMAs: 36 m64n64k16 bf16 MMAs (a 576-channel key row) on one
// accumulator, operands in shared memory in the kernel's swizzled K-major
// layout, one commit and wait per chain; one warpgroup on the multiprocessor.
constexpr int kChannels = 576;
constexpr int kChainRepeats = 256;
using Element = cutlass::bfloat16_t;
using Score_tile =
    decltype(tile_to_shape(GMMA::Layout_K_SW128_Atom<Element>{}, Shape<_64, Int<kChannels>>{}));

struct Mma_tiles {
  alignas(1024) Element q[64 * kChannels];
  alignas(1024) Element k[64 * kChannels];
};

__global__ void __launch_bounds__(128, 1) hgmma_chain_kernel(float* out, long long* clocks) {
  extern __shared__ char shared[];
  auto& tiles = *reinterpret_cast<Mma_tiles*>(shared);
  for (int i = threadIdx.x; i < 64 * kChannels; i += 128) {
    tiles.q[i] = Element(0.001f * (i % 7));
    tiles.k[i] = Element(0.001f * (i % 5));
  }
  __syncthreads();
  auto mma = make_tiled_mma(qp::MMA_64x64x16_F32BF16BF16_SS<GMMA::Major::K, GMMA::Major::K>{});
  auto thread = mma.get_slice(threadIdx.x);
  auto tQ = thread.partition_fragment_A(make_tensor(make_smem_ptr(tiles.q), Score_tile{}));
  auto tK = thread.partition_fragment_B(make_tensor(make_smem_ptr(tiles.k), Score_tile{}));
  auto scores = partition_fragment_C(mma, Shape<_64, _64>{});
  clear(scores);
  qp::warpgroup_fence_operand(scores);
  const long long start = clock64();
  for (int repeat = 0; repeat < kChainRepeats; ++repeat) {
    qp::warpgroup_arrive();
    CUTE_UNROLL
    for (int k = 0; k < size<2>(tQ); ++k) gemm(mma, tQ(_, _, k), tK(_, _, k), scores);
    qp::warpgroup_commit_batch();
    qp::warpgroup_wait<0>();
  }
  qp::warpgroup_fence_operand(scores);
  const long long stop = clock64();
  float sum = 0.0f;
  for (int i = 0; i < size(scores); ++i) sum += scores(i);
  out[threadIdx.x] = sum;
  if (threadIdx.x == 0) *clocks = stop - start;
}

// Streaming reads: every thread keeps kStreamLoads 16-byte loads in flight
// over a buffer far past L2 (the key cache's access: long runs of
// contiguous rows, each byte read once); the XOR of what it read goes out
// so that no load is dropped. Four loads of 2,048 threads are 128 KiB in
// flight per multiprocessor, several times the bandwidth-latency product's
// share of one (3.35 TB/s x about 1 us over 132).
constexpr int kStreamLoads = 4;
constexpr int kStreamThreads = 512;

__global__ void __launch_bounds__(kStreamThreads)
    hbm_stream_kernel(const uint4* data, long long words, uint4* sink) {
  uint4 acc = make_uint4(0, 0, 0, 0);
  // A block reads kStreamLoads * blockDim.x consecutive words a step.
  const long long step = static_cast<long long>(blockDim.x) * kStreamLoads;
  for (long long at = blockIdx.x * step + threadIdx.x; at < words; at += gridDim.x * step) {
    uint4 value[kStreamLoads];
#pragma unroll
    for (int i = 0; i < kStreamLoads; ++i) {
      const long long word = at + static_cast<long long>(i) * blockDim.x;
      value[i] = word < words ? data[word] : make_uint4(0, 0, 0, 0);
    }
#pragma unroll
    for (int i = 0; i < kStreamLoads; ++i) {
      acc.x ^= value[i].x;
      acc.y ^= value[i].y;
      acc.z ^= value[i].z;
      acc.w ^= value[i].w;
    }
  }
  sink[static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x] = acc;
}

bool check(cudaError_t status, const char* what) {
  if (status != cudaSuccess) std::fprintf(stderr, "%s: %s\n", what, cudaGetErrorString(status));
  return status == cudaSuccess;
}

// Clocks per warp instruction on one sub-partition, from a block's clocks.
double conversion_clocks(void (*kernel)(const uint32_t*, uint32_t*, long long*)) {
  const int words = kConversionThreads * kChains;
  std::vector<uint32_t> host(words);
  for (int i = 0; i < words; ++i) host[i] = 0x3c383430u + static_cast<uint32_t>(i % 8);
  uint32_t *in = nullptr, *out = nullptr;
  long long* clocks = nullptr;
  long long elapsed = 0;
  bool ok = check(cudaMalloc(&in, words * 4), "cudaMalloc") &&
            check(cudaMalloc(&out, words * 4), "cudaMalloc") &&
            check(cudaMalloc(&clocks, sizeof(long long)), "cudaMalloc") &&
            check(cudaMemcpy(in, host.data(), words * 4, cudaMemcpyHostToDevice), "copy");
  if (ok) {
    kernel<<<1, kConversionThreads>>>(in, out, clocks);  // warm-up
    kernel<<<1, kConversionThreads>>>(in, out, clocks);
    ok = check(cudaDeviceSynchronize(), "conversion kernel") &&
         check(cudaMemcpy(&elapsed, clocks, sizeof(elapsed), cudaMemcpyDeviceToHost), "copy");
  }
  cudaFree(in);
  cudaFree(out);
  cudaFree(clocks);
  if (!ok) return -1.0;
  const double per_sub_partition =
      double(kConversionThreads / kLanes / kSubPartitions) * kConversionSteps * kChains;
  return double(elapsed) / per_sub_partition;
}

double l2_round_trip_clocks() {
  constexpr int kRecords = (8 << 20) / 16;
  constexpr int kRecordsPerLine = 128 / 16;
  std::vector<int> lines(kRecords / kRecordsPerLine);
  std::iota(lines.begin(), lines.end(), 0);
  std::shuffle(lines.begin(), lines.end(), std::mt19937(7));
  std::vector<uint4> host(kRecords, make_uint4(0, 0, 0, 0));
  for (int i = 0; i < kChaseSteps; ++i) {
    const int next = lines[(i + 1) % kChaseSteps] * kRecordsPerLine;
    host[lines[i] * kRecordsPerLine] = make_uint4(static_cast<unsigned>(next), 0, 0, 0);
  }
  const int first = lines[0] * kRecordsPerLine;
  uint4* records = nullptr;
  int* last = nullptr;
  long long* clocks = nullptr;
  long long elapsed = 0;
  bool ok =
      check(cudaMalloc(&records, kRecords * sizeof(uint4)), "cudaMalloc") &&
      check(cudaMalloc(&last, sizeof(int)), "cudaMalloc") &&
      check(cudaMalloc(&clocks, sizeof(long long)), "cudaMalloc") &&
      check(cudaMemcpy(records, host.data(), kRecords * sizeof(uint4), cudaMemcpyHostToDevice),
            "copy");
  if (ok) {
    l2_round_trip_kernel<<<1, 1>>>(records, first, last, clocks);
    ok = check(cudaDeviceSynchronize(), "l2_round_trip_kernel") &&
         check(cudaMemcpy(&elapsed, clocks, sizeof(elapsed), cudaMemcpyDeviceToHost), "copy");
  }
  cudaFree(records);
  cudaFree(last);
  cudaFree(clocks);
  return ok ? double(elapsed) / kChaseSteps : -1.0;
}

// Clocks per chained m64n64k16 MMA.
double hgmma_chain_clocks() {
  float* out = nullptr;
  long long* clocks = nullptr;
  long long elapsed = 0;
  const int bytes = sizeof(Mma_tiles);
  bool ok = check(cudaMalloc(&out, 128 * sizeof(float)), "cudaMalloc") &&
            check(cudaMalloc(&clocks, sizeof(long long)), "cudaMalloc") &&
            check(cudaFuncSetAttribute(hgmma_chain_kernel,
                                       cudaFuncAttributeMaxDynamicSharedMemorySize, bytes),
                  "shared memory");
  if (ok) {
    hgmma_chain_kernel<<<1, 128, bytes>>>(out, clocks);
    ok = check(cudaDeviceSynchronize(), "hgmma_chain_kernel") &&
         check(cudaMemcpy(&elapsed, clocks, sizeof(elapsed), cudaMemcpyDeviceToHost), "copy");
  }
  cudaFree(out);
  cudaFree(clocks);
  return ok ? double(elapsed) / (kChainRepeats * (kChannels / 16)) : -1.0;
}

// The current device's multiprocessors, 0 when the runtime cannot say.
int multiprocessor_count() {
  int device = 0, count = 0;
  if (!check(cudaGetDevice(&device), "cudaGetDevice") ||
      !check(cudaDeviceGetAttribute(&count, cudaDevAttrMultiProcessorCount, device),
             "multiprocessors")) {
    return 0;
  }
  return count;
}

// Bytes per second of streaming reads over 2 GiB (40 times L2), the best of
// five timed passes after a warm-up.
double hbm_read_bytes_per_s() {
  constexpr long long kBytes = 2ll << 30;
  constexpr long long kWords = kBytes / 16;
  constexpr int kPasses = 5;
  uint4 *data = nullptr, *sink = nullptr;
  cudaEvent_t begin = nullptr, end = nullptr;
  // Four blocks of 512 threads fill a multiprocessor's 2,048 threads.
  const int blocks = 4 * multiprocessor_count();
  bool ok = blocks > 0 && check(cudaMalloc(&data, kBytes), "cudaMalloc") &&
            check(cudaMalloc(&sink, static_cast<size_t>(blocks) * kStreamThreads * sizeof(uint4)),
                  "cudaMalloc") &&
            check(cudaMemset(data, 0x5a, kBytes), "cudaMemset") &&
            check(cudaEventCreate(&begin), "event") && check(cudaEventCreate(&end), "event");
  float best = 0.0f;
  if (ok) {
    hbm_stream_kernel<<<blocks, kStreamThreads>>>(data, kWords, sink);  // warm-up
    for (int pass = 0; ok && pass < kPasses; ++pass) {
      float ms = 0.0f;
      ok = check(cudaEventRecord(begin), "event");
      hbm_stream_kernel<<<blocks, kStreamThreads>>>(data, kWords, sink);
      ok = ok && check(cudaEventRecord(end), "event") &&
           check(cudaEventSynchronize(end), "hbm_stream_kernel") &&
           check(cudaEventElapsedTime(&ms, begin, end), "event");
      if (ok && (best == 0.0f || ms < best)) best = ms;
    }
  }
  if (begin != nullptr) cudaEventDestroy(begin);
  if (end != nullptr) cudaEventDestroy(end);
  cudaFree(data);
  cudaFree(sink);
  return ok && best > 0.0f ? double(kBytes) / (best * 1e-3) : -1.0;
}

}  // namespace quill_model_benchmarks

#include "copy_benchmarks.cuh"

int main() {
  namespace mb = quill_model_benchmarks;
  int devices = 0;
  if (cudaGetDeviceCount(&devices) != cudaSuccess || devices == 0) {
    std::fprintf(stderr, "no CUDA device\n");
    return 1;
  }
  // A 64x64x16 MMA is 131,072 FLOP: 32 clocks at the dense rate.
  const double hgmma = mb::hgmma_chain_clocks();
  const double e4m3 = mb::conversion_clocks(mb::f2fp_e4m3_kernel);
  const double bf16 = mb::conversion_clocks(mb::f2fp_bf16_kernel);
  const double l2 = mb::l2_round_trip_clocks();
  const double hbm = mb::hbm_read_bytes_per_s();
  const double tile = mb::landing_clocks(mb::multiprocessor_count(), mb::kTileRows);
  const double row = mb::landing_clocks(1, 1);
  const double l2_readers[] = {mb::l2_readers_bytes_per_s(2), mb::l2_readers_bytes_per_s(4),
                               mb::l2_readers_bytes_per_s(8)};
  const double clock = mb::sustained_clock_hz();
  std::printf("figure hgmma_chain_clocks %.2f\n", hgmma);
  std::printf("figure f2fp_e4m3_clocks %.2f\n", e4m3);
  std::printf("figure f2fp_bf16_clocks %.2f\n", bf16);
  std::printf("figure l2_round_trip %.1f\n", l2);
  std::printf("figure hbm_read_bytes_per_s %.4g\n", hbm);
  std::printf("figure tile_landing_clocks %.1f\n", tile);
  std::printf("figure row_landing_clocks %.1f\n", row);
  std::printf("figure l2_2_readers_bytes_per_s %.4g\n", l2_readers[0]);
  std::printf("figure l2_4_readers_bytes_per_s %.4g\n", l2_readers[1]);
  std::printf("figure l2_8_readers_bytes_per_s %.4g\n", l2_readers[2]);
  std::printf("figure sustained_clock_hz %.4g\n", clock);
  const bool copies = tile > 0 && row > 0 && l2_readers[0] > 0 && l2_readers[1] > 0 &&
                      l2_readers[2] > 0 && clock > 0;
  return hgmma > 0 && e4m3 > 0 && bf16 > 0 && l2 > 0 && hbm > 0 && copies ? 0 : 1;
}
