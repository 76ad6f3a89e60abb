// wgmma end to end: a GEMM written with CuTe (tiled MMA, fragments, descriptors
// from swizzled shared tiles, cute::gemm over the k-slices, one commit group)
// on one warpgroup agrees with a float64 reference. Products of bf16 or fp16
// values are exact in float32, so the only error is float32 accumulation: K
// roundings, each at most 2^-24 relative to the running sum, which is bounded
// by the sum of |a||b| (tolerance K 2^-24 sum |a||b| per element).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cute/tensor.hpp>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "quill_platform/device.h"
#include "quill_platform/fences.h"
#include "quill_platform/gmma.h"
#include "test_support.h"

namespace {

using namespace cute;
using bf16 = cutlass::bfloat16_t;
using f16 = cutlass::half_t;

// A: 64 x K, from a shared tile (Layout_A) or, when Layout_A is void, from
// registers; B: N x K (row n is column n of the product) in Layout_B.
template <class Element_, class Atom_, class Layout_A_, class Layout_B_, int N_, int K_,
          int sign_ = 1>
struct Gemm {
  using Element = Element_;
  using Atom = Atom_;
  using Layout_A = Layout_A_;
  using Layout_B = Layout_B_;
  // Number of columns of the product. The atom fixes the width per wgmma step (64 for SS, 256 for
  // RS), so N has to be a multiple of it; N = 512 takes two RS atoms side by side.
  static constexpr int N = N_;
  static constexpr int K = K_;
  static constexpr int sign = sign_;  // of the product, from the atom's scale-a and scale-b
  static constexpr bool shared_a = !std::is_void_v<Layout_A>;
  // Rounded up to 1024 bytes, the size of one 128-byte-swizzled atom (8 rows of 128 bytes), so
  // that the A tile placed behind B starts on an atom boundary. A 64 x 64 bf16 tile takes 8192
  // bytes and stays 8192.
  static constexpr std::size_t b_bytes =
      (cosize_v<Layout_B> * sizeof(Element) + 1023) / 1024 * 1024;
  // With A in registers only the B tile is allocated. The branch must be if constexpr, since
  // cosize_v of a void layout would not compile.
  static constexpr std::size_t smem_bytes = [] {
    if constexpr (shared_a) return b_bytes + cosize_v<Layout_A> * sizeof(Element);
    return b_bytes;
  }();
};

// Issues all k-slices as one commit group and returns once d holds the product. From the first
// gemm to the wait the registers of d belong to the pending wgmmas, so nothing here touches them
// in between. If A is in registers, they too have to stay unchanged until the wait.
template <class TiledMma, class A, class B, class D>
void multiply(TiledMma& mma, const A& a, const B& b, D& d) {
  quill_platform::warpgroup_fence_operand(d);
  quill_platform::warpgroup_arrive();
  // The first slice overwrites d, which callers leave uninitialised; later slices add to it. Each
  // slice covers 16 values of k, so K = 576 gives 36 slices, one with Zero and 35 with One.
  mma.accumulate_ = GMMA::ScaleOut::Zero;
  for (int k = 0; k < size<2>(a); ++k) {
    cute::gemm(mma, a(_, _, k), b(_, _, k), d);
    mma.accumulate_ = GMMA::ScaleOut::One;
  }
  quill_platform::warpgroup_commit_batch();
  quill_platform::warpgroup_wait<0>();
  quill_platform::warpgroup_fence_operand(d);
}

template <class G>
__global__ void gemm_kernel(const typename G::Element* a, const typename G::Element* b, float* d) {
  using T = typename G::Element;
  constexpr int N = G::N, K = G::K;
  const int t = threadIdx.x;
  T* smem = quill_platform::dynamic_shared_memory<T>();
  auto sB = make_tensor(make_smem_ptr(smem), typename G::Layout_B{});
  // i is the row-major index in b, and the layout places the element in the swizzled tile. With K
  // = 576, i = 600 goes to row 1, column 24.
  for (int i = t; i < N * K; i += 128) sB(i / K, i % K) = b[i];
  auto gA = make_tensor(make_gmem_ptr(a), make_layout(Shape<_64, Int<K>>{}, GenRowMajor{}));
  auto gD = make_tensor(make_gmem_ptr(d), make_layout(Shape<_64, Int<N>>{}, GenRowMajor{}));

  auto mma = make_tiled_mma(typename G::Atom{});
  auto thread_mma = mma.get_slice(t);
  auto tCrB = thread_mma.partition_fragment_B(sB);
  auto tCrD = thread_mma.partition_fragment_C(gD);
  if constexpr (G::shared_a) {
    // The offset is in elements, not bytes: 8192 bytes of B put A at smem + 4096 for a two-byte
    // type.
    auto sA = make_tensor(make_smem_ptr(smem + G::b_bytes / sizeof(T)), typename G::Layout_A{});
    for (int i = t; i < 64 * K; i += 128) sA(i / K, i % K) = a[i];
    quill_platform::fence_view_async_shared();  // stores, then wgmma reads
    // Each thread wrote only every 128th element, while the wgmmas read whole slices, so all
    // stores must be done before the first one is issued.
    __syncthreads();
    auto tCrA = thread_mma.partition_fragment_A(sA);
    multiply(mma, tCrA, tCrB, tCrD);
  } else {
    quill_platform::fence_view_async_shared();  // stores, then wgmma reads
    __syncthreads();
    auto tCrA = thread_mma.partition_fragment_A(gA);
    // Both partitions use the same thread-to-element map, so a plain elementwise copy fills the
    // registers. It has to come before multiply, which issues the wgmmas that read them.
    copy(thread_mma.partition_A(gA), tCrA);
    multiply(mma, tCrA, tCrB, tCrD);
  }
  auto tCgD = thread_mma.partition_C(gD);
  for (int i = 0; i < size(tCrD); ++i) tCgD(i) = tCrD(i);
}

// Values of every sign over eight binades, exactly representable in T.
template <class T>
std::vector<T> operand_values(int count, std::uint32_t seed) {
  std::vector<T> values(count);
  std::uint32_t state = seed;
  for (T& v : values) {
    state = state * 1664525u + 1013904223u;
    const float mantissa = 1.0f + static_cast<float>(state >> 8 & 0xffff) / 65536.0f;
    // Bits 24 to 26 give an exponent from -4 to 3, so magnitudes run from 1/16 up to about 16.
    const int exponent = static_cast<int>(state >> 24 & 7) - 4;
    // The conversion rounds the 16-bit fraction to what T can hold. The reference reads these
    // rounded values back, so this rounding never counts as an error of the product.
    v = T(std::ldexp((state & 1u) ? -mantissa : mantissa, exponent));
  }
  return values;
}

struct Outcome {
  long elements = 0;
  long beyond_tolerance = 0;
  std::string first;
};

template <class G>
Outcome run_gemm() {
  using T = typename G::Element;
  constexpr int N = G::N, K = G::K;
  const std::vector<T> a = operand_values<T>(64 * K, 12345u);
  const std::vector<T> b = operand_values<T>(N * K, 67890u);
  std::vector<float> d(64 * N, 0.0f);
  // Two 64 x 576 tiles of two-byte elements take 73,728 bytes each, beyond the 48 KB of dynamic
  // shared memory a kernel may use by default, so the limit is raised before the launch.
  EXPECT_EQ(cudaFuncSetAttribute(gemm_kernel<G>, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                 static_cast<int>(G::smem_bytes)),
            cudaSuccess);
  {
    const Declared_buffers declared(a, b, d);
    quill_platform::launch_kernel(gemm_kernel<G>, dim3(1), dim3(128), G::smem_bytes, nullptr,
                                  a.data(), b.data(), d.data());
  }
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  Outcome outcome;
  for (int m = 0; m < 64; ++m) {
    for (int n = 0; n < N; ++n) {
      double exact = 0.0, magnitude = 0.0;
      for (int k = 0; k < K; ++k) {
        const double product = double(float(a[m * K + k])) * double(float(b[n * K + k]));
        exact += product;
        magnitude += std::abs(product);
      }
      exact *= G::sign;
      // Scaled by the sum of magnitudes, not by the result, which may be small through
      // cancellation. For K = 64 and a magnitude of 100 it is about 3.8e-4.
      const double tolerance = K * std::ldexp(magnitude, -24);
      const double got = d[m * N + n];
      ++outcome.elements;
      // Written so that NaN fails: a comparison with NaN is false, so such an element is counted
      // instead of skipped.
      if (std::abs(got - exact) <= tolerance) continue;
      if (outcome.beyond_tolerance++ == 0) {
        outcome.first = "D[" + std::to_string(m) + "][" + std::to_string(n) +
                        "] = " + std::to_string(got) + ", exact " + std::to_string(exact);
      }
    }
  }
  return outcome;
}

struct Gemm_case {
  const char* name;
  // A plain function pointer lets instantiations with different types and sizes share one
  // parameter type.
  Outcome (*run)();
  friend void PrintTo(const Gemm_case& c, std::ostream* os) { *os << c.name; }
};

template <GMMA::Major a, GMMA::Major b>
using Ss_bf16 = quill_platform::MMA_64x64x16_F32BF16BF16_SS<a, b>;
template <GMMA::Major a, GMMA::Major b>
using Ss_f16 = quill_platform::MMA_64x64x16_F32F16F16_SS<a, b>;
// Only the major of B is a parameter: A comes from registers and has no shared-memory layout to
// choose.
template <GMMA::Major b>
using Rs_bf16 = quill_platform::MMA_64x256x16_F32BF16BF16_RS<GMMA::Major::K, b>;
template <GMMA::Major b>
using Rs_f16 = quill_platform::MMA_64x256x16_F32F16F16_RS<GMMA::Major::K, b>;
using Ss_bf16_negated_a =
    quill_platform::MMA_64x64x16_F32BF16BF16_SS<GMMA::Major::K, GMMA::Major::K, GMMA::ScaleIn::Neg,
                                                GMMA::ScaleIn::One>;
constexpr GMMA::Major K_major = GMMA::Major::K;
constexpr GMMA::Major MN_major = GMMA::Major::MN;

template <class Atom, int rows, int columns>
using Tile = decltype(tile_to_shape(Atom{}, Shape<Int<rows>, Int<columns>>{}));

// The attention kernel's tiles: query and key 64 x 576 (K-major, 128-byte
// swizzle) and the value view of the key tile's first 512 columns.
template <class T>
using Key_tile = Tile<GMMA::Layout_K_SW128_Atom<T>, 64, 576>;
// Row n, column k of the view is linear index 64n + k, which the 64-row key tile reads column by
// column: (3, 5) is 197, hence row 5, column 3. The view is thus transposed, which is why its
// cases use an MN-major B.
template <class T>
using Value_view =
    decltype(composition(Key_tile<T>{}, make_layout(Shape<Int<512>, _64>{}, GenRowMajor{})));

class WarpgroupGemm : public Emulated_device_param_test<Gemm_case> {};

TEST_P(WarpgroupGemm, AgreesWithAFloat64Reference) {
  const Outcome outcome = GetParam().run();
  // Guards against passing without having compared anything.
  EXPECT_GT(outcome.elements, 0);
  EXPECT_EQ(outcome.beyond_tolerance, 0)
      << "of " << outcome.elements << " elements; first: " << outcome.first;
}

// The layout of A must agree with the atom: a tile for SS, void for RS. The negated case needs -1
// as its last argument to match ScaleIn::Neg on A.
INSTANTIATE_TEST_SUITE_P(
    Shapes, WarpgroupGemm,
    testing::Values(
        Gemm_case{
            "Scores_BF16_SS_64x64x576",
            run_gemm<
                Gemm<bf16, Ss_bf16<K_major, K_major>, Key_tile<bf16>, Key_tile<bf16>, 64, 576>>},
        Gemm_case{
            "Scores_F16_SS_64x64x576",
            run_gemm<Gemm<f16, Ss_f16<K_major, K_major>, Key_tile<f16>, Key_tile<f16>, 64, 576>>},
        Gemm_case{"Values_BF16_RS_64x512x64",
                  run_gemm<Gemm<bf16, Rs_bf16<MN_major>, void, Value_view<bf16>, 512, 64>>},
        Gemm_case{"Values_F16_RS_64x512x64",
                  run_gemm<Gemm<f16, Rs_f16<MN_major>, void, Value_view<f16>, 512, 64>>},
        Gemm_case{"F16_RS_BK_SW128_64x256x64",
                  run_gemm<Gemm<f16, Rs_f16<K_major>, void,
                                Tile<GMMA::Layout_K_SW128_Atom<f16>, 256, 64>, 256, 64>>},
        Gemm_case{"BF16_SS_AK_SW128_BMN_SW128",
                  run_gemm<Gemm<bf16, Ss_bf16<K_major, MN_major>,
                                Tile<GMMA::Layout_K_SW128_Atom<bf16>, 64, 64>,
                                Tile<GMMA::Layout_MN_SW128_Atom<bf16>, 64, 64>, 64, 64>>},
        Gemm_case{
            "F16_SS_AMN_SW64_BK_SW32",
            run_gemm<
                Gemm<f16, Ss_f16<MN_major, K_major>, Tile<GMMA::Layout_MN_SW64_Atom<f16>, 64, 64>,
                     Tile<GMMA::Layout_K_SW32_Atom<f16>, 64, 64>, 64, 64>>},
        Gemm_case{"BF16_SS_AK_INTER_BMN_INTER",
                  run_gemm<Gemm<bf16, Ss_bf16<K_major, MN_major>,
                                Tile<GMMA::Layout_K_INTER_Atom<bf16>, 64, 32>,
                                Tile<GMMA::Layout_MN_INTER_Atom<bf16>, 64, 32>, 64, 32>>},
        Gemm_case{
            "BF16_SS_NegatedA",
            run_gemm<Gemm<bf16, Ss_bf16_negated_a, Tile<GMMA::Layout_K_SW128_Atom<bf16>, 64, 64>,
                          Tile<GMMA::Layout_K_SW128_Atom<bf16>, 64, 64>, 64, 64, -1>>}),
    Case_name{});

// An atom called with accumulators that are no array slice (here one
// fragment's registers in reverse order) still gets value v of its fragment
// into its v-th register: the fragment order is the parameters' order.
template <std::size_t... I>
void issue_reversed(std::uint64_t a, std::uint64_t b, float* d, std::index_sequence<I...>) {
  // For 32 indices this expands to d[31], d[30], ..., d[0], so fragment value v lands in d[31 -
  // v].
  Ss_bf16<K_major, K_major>::fma(a, b, d[sizeof...(I) - 1 - I]..., GMMA::ScaleOut::Zero);
}

using Tile_64x64 = Tile<GMMA::Layout_K_SW128_Atom<bf16>, 64, 64>;

__global__ void reversed_accumulators_kernel(const bf16* a, const bf16* b, float* d) {
  const int t = threadIdx.x;
  bf16* smem = quill_platform::dynamic_shared_memory<bf16>();
  auto sA = make_tensor(make_smem_ptr(smem), Tile_64x64{});
  auto sB = make_tensor(make_smem_ptr(smem + 64 * 64), Tile_64x64{});
  for (int i = t; i < 64 * 64; i += 128) {
    sA(i / 64, i % 64) = a[i];
    sB(i / 64, i % 64) = b[i];
  }
  quill_platform::fence_view_async_shared();  // stores, then wgmma reads
  __syncthreads();
  auto thread_mma = make_tiled_mma(Ss_bf16<K_major, K_major>{}).get_slice(t);
  // Index (0, 0, 0) picks the descriptor of the first k-slice, so the single wgmma below
  // multiplies only k = 0 to 15.
  const std::uint64_t desc_a = thread_mma.partition_fragment_A(sA)(0, 0, 0);
  const std::uint64_t desc_b = thread_mma.partition_fragment_B(sB)(0, 0, 0);
  // 64 x 64 results over 128 threads make 32 per thread. They need no initial value because the
  // wgmma is issued with ScaleOut::Zero.
  float registers[32];
  quill_platform::warpgroup_arrive();
  issue_reversed(desc_a, desc_b, registers, std::make_index_sequence<32>{});
  quill_platform::warpgroup_commit_batch();
  quill_platform::warpgroup_wait<0>();
  // Undoes the reversal, so d is indexed by thread and fragment value, not by matrix position.
  for (int v = 0; v < 32; ++v) d[t * 32 + v] = registers[31 - v];
}

TEST(WarpgroupGemmRegisters, AccumulatorsNeedNotBeOneArraySlice) {
  const std::vector<bf16> a = operand_values<bf16>(64 * 64, 3u);
  const std::vector<bf16> b = operand_values<bf16>(64 * 64, 5u);
  std::vector<float> d(128 * 32);
  {
    const Declared_buffers declared(a, b, d);
    quill_platform::launch_kernel(reversed_accumulators_kernel, dim3(1), dim3(128), 2 * 64 * 64 * 2,
                                  nullptr, a.data(), b.data(), d.data());
  }
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (int t = 0; t < 128; ++t) {
    for (int v = 0; v < 32; ++v) {
      // CuTe's own layout says which element a thread's value v is, as a column-major index: 130
      // is row 2, column 2.
      const int index = GMMA::CLayout_64x64{}(t, v);
      const int m = index % 64, n = index / 64;
      double exact = 0, magnitude = 0;
      // Only the 16 columns of the one issued slice enter the reference, though rows are still 64
      // apart in a and b. The tolerance likewise counts 16 roundings.
      for (int k = 0; k < 16; ++k) {
        const double product = double(float(a[m * 64 + k])) * double(float(b[n * 64 + k]));
        exact += product;
        magnitude += std::abs(product);
      }
      ASSERT_LE(std::abs(d[t * 32 + v] - exact), 16 * std::ldexp(magnitude, -24))
          << "thread " << t << " value " << v;
    }
  }
}

}  // namespace
