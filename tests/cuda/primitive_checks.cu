// One small kernel per platform primitive whose CUDA form no test here can
// run: the e4m3 conversions (operand and half order, rounding, saturation,
// NaN), the pair packing to bf16 and fp16, named barriers (operand order and
// thread counts), the zero-filling asynchronous copy, the proxy fence and the
// warp vote. Built for both devices from this one source; each build prints
// one line per check ("name: hex words"), and scripts/gpu_checks.py compares
// the GPU's lines with the emulated device's, which the C++ tests hold to the
// hardware's definitions.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quill_platform/async_copy.h"
#include "quill_platform/barriers.h"
#include "quill_platform/bulk_copy.h"
#include "quill_platform/device.h"
#include "quill_platform/device_math.h"
#include "quill_platform/e4m3_decode.h"
#include "quill_platform/e4m3_encode.h"
#include "quill_platform/fences.h"
#include "quill_platform/runtime.h"
#include "quill_platform/tensor_map.h"
#include "quill_platform/transaction_barrier.h"

namespace {

constexpr int kPairs = 64;

// Inputs of the conversions: ties of e4m3 and of the 16-bit types, values
// past their largest finite one, infinities, NaN, signed zeros, subnormals.
__host__ __device__ float conversion_input(int i) {
  const float special[] = {0.0f,       -0.0f,         1.0f,       -1.0f,      448.0f,
                           464.0f,     480.0f,        -1e30f,     INFINITY,   -INFINITY,
                           NAN,        1.0625f,       1.1875f,    0x1p-9f,    0x1.8p-9f,
                           0x1p-10f,   0x1.000002p0f, 0x1.008p0f, 0x1.018p0f, 0x1.002p0f,
                           0x1.006p0f, 65504.0f,      65520.0f,   3.3961e38f, 0x1.fffffep127f,
                           1e-40f,     -1e-45f,       0.1f};
  constexpr int kSpecial = sizeof(special) / sizeof(special[0]);
  if (i < kSpecial) return special[i];
  // The rest: a spread of magnitudes and signs.
  const float x = static_cast<float>((i * 37) % 101 - 50) * 0.37f;
  return (i % 2 ? -x : x) * static_cast<float>(1 << (i % 11));
}

// e4m3x2_encode(lo, hi): code of lo in byte 0.
__global__ void encode_kernel(uint32_t* out) {
  const int i = threadIdx.x;
  out[i] = quill_platform::e4m3x2_encode(conversion_input(2 * i), conversion_input(2 * i + 1));
}

// Every code as byte 0 and as byte 1 of a pair, and four codes of a word.
__global__ void decode_kernel(uint32_t* pairs, uint32_t* quads) {
  const uint32_t code = threadIdx.x;
  pairs[code] = quill_platform::e4m3x2_to_f16x2(code | ((255u - code) << 8));
  uint32_t halves[2];
  const uint32_t word =
      code | (((code + 85u) & 255u) << 8) | (((code + 170u) & 255u) << 16) | ((255u - code) << 24);
  quill_platform::e4m3x4_to_f16x2x2(word, halves);
  quads[2 * code] = halves[0];
  quads[2 * code + 1] = halves[1];
}

// pack_pair<T>(low, high): low in bits 0-15, rounded to nearest even.
__global__ void pack_kernel(uint32_t* bf16, uint32_t* fp16) {
  const int i = threadIdx.x;
  const float low = conversion_input(2 * i);
  const float high = conversion_input(2 * i + 1);
  bf16[i] = quill_platform::pack_pair<cutlass::bfloat16_t>(low, high);
  fp16[i] = quill_platform::pack_pair<cutlass::half_t>(low, high);
}

// Named barriers as the attention kernel uses them: warpgroup 1 writes,
// arrives on barrier 1 for all 256 threads and goes on; warpgroup 0 syncs
// on it and reads. Warps 0 and 1 then meet alone on barrier 2 (64 threads).
__global__ void barrier_kernel(uint32_t* out) {
  uint32_t* shared = quill_platform::dynamic_shared_memory<uint32_t>();
  const int t = threadIdx.x;
  if (t >= 128) {
    shared[t - 128] = 1000u + t;
    quill_platform::named_barrier_arrive(256, 1);
    out[t] = 0xC0DE0000u + t;
    return;
  }
  quill_platform::named_barrier_sync(256, 1);
  const uint32_t seen = shared[(t + 1) % 128];
  if (t < 64) {
    shared[256 + t] = 2000u + t;
    quill_platform::named_barrier_sync(64, 2);
    out[t] = seen + shared[256 + (t + 7) % 64];
  } else {
    out[t] = seen;
  }
}

// One warpgroup alone on barrier 3.
__global__ void barrier_128_kernel(uint32_t* out) {
  uint32_t* shared = quill_platform::dynamic_shared_memory<uint32_t>();
  const int t = threadIdx.x;
  shared[t] = 3000u + t;
  quill_platform::named_barrier_sync(128, 3);
  out[t] = shared[(t + 5) % 128];
}

// Rows of 16 bytes copied with the zero-filling copy; every third row's
// predicate is false, as for a tile's rows past a sequence, and must land as
// zeros over shared memory that held other bytes.
__global__ void zfill_kernel(const uint32_t* rows, uint32_t* out) {
  uint32_t* shared = quill_platform::dynamic_shared_memory<uint32_t>();
  const int t = threadIdx.x;
  for (int w = 0; w < 4; ++w) shared[4 * t + w] = 0xABABABABu;
  __syncthreads();
  const bool inside = t % 3 != 0;
  using Row = cute::uint128_t;
  quill_platform::Cp_async_16_zfill::copy(reinterpret_cast<const Row*>(rows)[inside ? t : 0],
                                          reinterpret_cast<Row*>(shared)[t], inside);
  quill_platform::cp_async_fence();
  quill_platform::cp_async_wait<0>();
  __syncthreads();
  for (int w = 0; w < 4; ++w) out[4 * t + w] = shared[4 * ((t + 1) % 64) + w];
}

// The proxy fence between generic writes of shared memory and the barrier
// that publishes them; what is checked here is the fence's presence in the
// SASS (tests/cuda), the values only that it leaves them alone.
__global__ void fence_kernel(uint32_t* out) {
  uint32_t* shared = quill_platform::dynamic_shared_memory<uint32_t>();
  const int t = threadIdx.x;
  shared[t] = 4000u + t;
  quill_platform::fence_view_async_shared();
  __syncthreads();
  out[t] = shared[127 - t];
}

// warp_any over the whole warp: each warp has its one true lane elsewhere
// (lanes 0, 15, 16 and 31), the last warp none.
__global__ void vote_kernel(uint32_t* out) {
  const int t = threadIdx.x;
  const int warp = t / 32;
  const int lanes[] = {0, 15, 16, 31, -1};
  out[t] = quill_platform::warp_any(t % 32 == lanes[warp]) ? 1u : 0u;
}

// A two-stage pipeline on transaction barriers: thread 0 fills the stages
// with 1-D bulk copies, warp 1 waits on each full barrier, reads the tile
// and hands the stage back on its empty barrier. Beside the sums, what
// test_wait says of both parities of a barrier at each of its steps.
constexpr int kPipelineTiles = 6;
constexpr int kPipelineWords = 128;  // 512 bytes a tile

struct Pipeline_shared {
  alignas(128) uint32_t tiles[2][kPipelineWords];
  quill_platform::Transaction_barrier full[2];
  quill_platform::Transaction_barrier empty[2];
  quill_platform::Transaction_barrier probe;
};

__global__ void mbarrier_kernel(const uint32_t* source, uint32_t* out, uint32_t* probes) {
  auto& s = *quill_platform::dynamic_shared_memory<Pipeline_shared>();
  const int t = threadIdx.x;
  if (t == 0) {
    for (int stage = 0; stage < 2; ++stage) {
      quill_platform::mbarrier_init(&s.full[stage], 1);
      quill_platform::mbarrier_init(&s.empty[stage], 32);
    }
    quill_platform::mbarrier_init(&s.probe, 2);
    quill_platform::mbarrier_init_fence();
  }
  __syncthreads();
  if (t == 0) {
    // The probe: parities after init, one arrival, two, and two with bytes.
    int p = 0;
    auto record = [&] {
      probes[p++] = quill_platform::mbarrier_test_wait(&s.probe, 1);
      probes[p++] = quill_platform::mbarrier_test_wait(&s.probe, 0);
    };
    record();
    quill_platform::mbarrier_arrive(&s.probe);
    record();
    quill_platform::mbarrier_arrive(&s.probe);
    record();
    quill_platform::mbarrier_arrive_expect_tx(&s.probe, 512);
    quill_platform::mbarrier_arrive(&s.probe);
    record();
    quill_platform::bulk_copy_to_shared(s.tiles[0], source, 512, &s.probe);
    quill_platform::mbarrier_wait(&s.probe, 1);
    record();
    for (int tile = 0; tile < kPipelineTiles; ++tile) {
      const int stage = tile % 2;
      const uint32_t phase = (tile / 2) & 1;
      quill_platform::mbarrier_wait(&s.empty[stage], phase ^ 1);
      quill_platform::mbarrier_arrive_expect_tx(&s.full[stage], kPipelineWords * 4);
      quill_platform::bulk_copy_to_shared(s.tiles[stage], source + tile * kPipelineWords,
                                          kPipelineWords * 4, &s.full[stage]);
    }
  } else if (t >= 32) {
    const int lane = t - 32;
    for (int tile = 0; tile < kPipelineTiles; ++tile) {
      const int stage = tile % 2;
      quill_platform::mbarrier_wait(&s.full[stage], (tile / 2) & 1);
      const uint32_t* words = s.tiles[stage];
      out[tile * 32 + lane] =
          words[lane] + 3 * words[lane + 32] + 5 * words[(lane * 7) % kPipelineWords];
      quill_platform::mbarrier_arrive(&s.empty[stage]);
    }
  }
  __syncthreads();
  if (t == 0) quill_platform::mbarrier_invalidate(&s.probe);
}

// One box of a tensor map into shared memory, copied out as it lies there
// (swizzled): `bytes` of it.
template <int Rank>
__global__ void tensor_copy_kernel(const __grid_constant__ quill_platform::Tensor_map map,
                                   int32_t c0, int32_t c1, int32_t c2, uint32_t bytes,
                                   uint32_t* out) {
  auto* shared = quill_platform::dynamic_shared_memory<uint8_t>();
  auto* barrier = reinterpret_cast<quill_platform::Transaction_barrier*>(shared + 16384);
  const int t = threadIdx.x;
  if (t == 0) {
    quill_platform::mbarrier_init(barrier, 1);
    quill_platform::mbarrier_init_fence();
  }
  __syncthreads();
  if (t == 0) {
    quill_platform::mbarrier_arrive_expect_tx(barrier, bytes);
    if constexpr (Rank == 2) quill_platform::tensor_copy_to_shared(shared, map, barrier, c0, c1);
    if constexpr (Rank == 3) {
      quill_platform::tensor_copy_to_shared(shared, map, barrier, c0, c1, c2);
    }
  }
  quill_platform::mbarrier_wait(barrier, 0);
  const auto* words = reinterpret_cast<const uint32_t*>(shared);
  for (uint32_t i = t; i < bytes / 4; i += blockDim.x) out[i] = words[i];
}

struct Buffer {
  uint32_t* device = nullptr;
  std::vector<uint32_t> host;
  explicit Buffer(std::size_t n, uint32_t fill = 0xDEADBEEFu) : host(n, fill) {
    cudaMalloc(reinterpret_cast<void**>(&device), n * sizeof(uint32_t));
    cudaMemcpy(device, host.data(), n * sizeof(uint32_t), cudaMemcpyHostToDevice);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { cudaFree(device); }
  const std::vector<uint32_t>& fetch() {
    cudaMemcpy(host.data(), device, host.size() * sizeof(uint32_t), cudaMemcpyDeviceToHost);
    return host;
  }
};

int failures = 0;

void print(const char* name, Buffer& buffer) {
  const cudaError_t status = cudaDeviceSynchronize();
  if (status != cudaSuccess) {
    std::printf("%s: error %s\n", name, cudaGetErrorString(status));
    ++failures;
    return;
  }
  std::printf("%s:", name);
  for (const uint32_t word : buffer.fetch()) std::printf(" %08x", word);
  std::printf("\n");
}

template <class Kernel, class... Args>
void launch(Kernel kernel, int threads, std::size_t smem, Args... args) {
  if (smem > 48 * 1024) {
    cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize,
                         static_cast<int>(smem));
  }
  quill_platform::launch_kernel(kernel, dim3(1), dim3(threads), smem, nullptr, args...);
  const cudaError_t status = cudaGetLastError();
  if (status != cudaSuccess) {
    std::printf("launch error %s\n", cudaGetErrorString(status));
    ++failures;
  }
}

}  // namespace

int main() {
  {
    Buffer out(kPairs);
    launch(encode_kernel, kPairs, 0, out.device);
    print("e4m3x2_encode", out);
  }
  {
    Buffer pairs(256);
    Buffer quads(512);
    launch(decode_kernel, 256, 0, pairs.device, quads.device);
    print("e4m3x2_to_f16x2", pairs);
    print("e4m3x4_to_f16x2x2", quads);
  }
  {
    Buffer bf16(kPairs);
    Buffer fp16(kPairs);
    launch(pack_kernel, kPairs, 0, bf16.device, fp16.device);
    print("pack_pair_bf16", bf16);
    print("pack_pair_fp16", fp16);
  }
  {
    Buffer out(256);
    launch(barrier_kernel, 256, 4 * 320, out.device);
    print("named_barriers", out);
    Buffer table(128);
    launch(barrier_128_kernel, 128, 4 * 128, table.device);
    print("named_barrier_128", table);
  }
  {
    std::vector<uint32_t> rows(4 * 64);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = 0x01000000u * (i % 64) + i;
    Buffer source(rows.size());
    cudaMemcpy(source.device, rows.data(), rows.size() * sizeof(uint32_t), cudaMemcpyHostToDevice);
    Buffer out(4 * 64);
    launch(zfill_kernel, 64, 16 * 64, source.device, out.device);
    print("cp_async_zfill", out);
  }
  {
    Buffer out(128);
    launch(fence_kernel, 128, 4 * 128, out.device);
    print("fence_view_async_shared", out);
  }
  {
    Buffer out(160);
    launch(vote_kernel, 160, 0, out.device);
    print("warp_any", out);
  }
  {
    std::vector<uint32_t> words(kPipelineTiles * kPipelineWords);
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = 0x9E3779B9u * (i + 1);
    Buffer source(words.size());
    cudaMemcpy(source.device, words.data(), words.size() * 4, cudaMemcpyHostToDevice);
    Buffer out(kPipelineTiles * 32);
    Buffer probes(10);
    launch(mbarrier_kernel, 64, sizeof(Pipeline_shared), source.device, out.device, probes.device);
    print("mbarrier_bulk_copy_pipeline", out);
    print("mbarrier_test_wait_parities", probes);
  }
  {
    // bf16 rows of 64 elements; 10 rows, the box of 8 rows from row 5 runs
    // 3 rows past the end. 128-byte swizzle; then a 3-D box with the 64-byte
    // swizzle, an element stride of 2 in dimension 1 and a box starting
    // before the tensor in dimension 2.
    std::vector<uint32_t> words(64 * 16 * 4);
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = 0x00010001u * (i + 1) ^ 0x5A5A0000u;
    Buffer source(words.size());
    cudaMemcpy(source.device, words.data(), words.size() * 4, cudaMemcpyHostToDevice);
    quill_platform::Tensor_map_description m;
    m.type = quill_platform::Tensor_map_type::bfloat16;
    m.rank = 2;
    m.address = source.device;
    m.dims[0] = 64;
    m.dims[1] = 10;
    m.strides[0] = 128;
    m.box[0] = 64;
    m.box[1] = 8;
    m.swizzle = quill_platform::Tensor_map_swizzle::bytes128;
    quill_platform::Tensor_map map;
    std::string problem = quill_platform::encode_tensor_map(m, &map);
    if (!problem.empty()) {
      std::printf("tensor_copy_2d_swizzle128: %s\n", problem.c_str());
      ++failures;
    } else {
      Buffer out(8 * 128 / 4);
      launch(tensor_copy_kernel<2>, 128, 16384 + 64, map, 0, 5, 0, 8u * 128u, out.device);
      print("tensor_copy_2d_swizzle128", out);
    }
    quill_platform::Tensor_map_description n;
    n.type = quill_platform::Tensor_map_type::bfloat16;
    n.rank = 3;
    n.address = source.device;
    n.dims[0] = 32;
    n.dims[1] = 12;
    n.dims[2] = 5;
    n.strides[0] = 80;
    n.strides[1] = 80 * 12;
    n.box[0] = 32;
    n.box[1] = 8;
    n.box[2] = 3;
    n.element_strides[1] = 2;
    n.swizzle = quill_platform::Tensor_map_swizzle::bytes64;
    problem = quill_platform::encode_tensor_map(n, &map);
    if (!problem.empty()) {
      std::printf("tensor_copy_3d_swizzle64: %s\n", problem.c_str());
      ++failures;
    } else {
      const uint32_t bytes = 32 * 2 * 4 * 3;
      Buffer out(bytes / 4);
      launch(tensor_copy_kernel<3>, 128, 16384 + 64, map, 0, 3, -1, bytes, out.device);
      print("tensor_copy_3d_swizzle64_strided", out);
    }
  }
  return failures == 0 ? 0 : 1;
}
