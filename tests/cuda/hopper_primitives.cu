// Compile-only check of the Hopper primitives that kernels reach through
// quill_platform's CUDA headers. There is no GPU to run it on: building it
// for sm_90a proves that every name maps to a real instruction (bar.sync and
// bar.arrive, cp.async, wgmma in both operand forms, the proxy fence and
// stmatrix in every width), and its SASS shows them.
//
// One block of two warpgroups, shaped like a decode step: warpgroup 1 loads
// the operand tiles with cp.async and publishes them through a named barrier;
// warpgroup 0 computes S = A B^T with shared-memory operands, keeps S in
// registers as the A operand of O = S V, and stores S and O with stmatrix.

#include <cutlass/bfloat16.h>
#include <cutlass/half.h>

#include <cute/tensor.hpp>

#include "quill_platform/async_copy.h"
#include "quill_platform/barriers.h"
#include "quill_platform/device.h"
#include "quill_platform/fences.h"
#include "quill_platform/gmma.h"
#include "quill_platform/stmatrix.h"

namespace quill_hopper_primitives {

using namespace cute;
namespace qp = quill_platform;

constexpr int kThreads = 256;
constexpr int kWarpgroupThreads = 128;
constexpr int kTilesReady = 1;  // named barriers: 0 is __syncthreads'
constexpr int kOutputStored = 2;

template <class T>
using Tile_64x64_K = decltype(tile_to_shape(GMMA::Layout_K_SW128_Atom<T>{}, Shape<_64, _64>{}));
template <class T>
using Tile_64x64_MN = decltype(tile_to_shape(GMMA::Layout_MN_SW128_Atom<T>{}, Shape<_64, _64>{}));
template <class T>
using Tile_256x64_MN = decltype(tile_to_shape(GMMA::Layout_MN_SW128_Atom<T>{}, Shape<_256, _64>{}));
template <class T>
using Tile_64x256_K = decltype(tile_to_shape(GMMA::Layout_K_SW128_Atom<T>{}, Shape<_64, _256>{}));

// S is stored K-major by the plain stmatrix forms and M-major by the
// transposed ones, whose stored rows are columns of S.
template <class Store>
constexpr bool stores_transposed =
    is_same_v<Store, qp::SM90_U16x2_STSM_T> || is_same_v<Store, qp::SM90_U16x4_STSM_T> ||
    is_same_v<Store, qp::SM90_U16x8_STSM_T>;
template <class T, class Store>
using S_tile = conditional_t<stores_transposed<Store>, Tile_64x64_MN<T>, Tile_64x64_K<T>>;

template <class T>
struct Shared_tiles {
  alignas(1024) T a[64 * 64];   // (M, K), K-major
  alignas(1024) T b[64 * 64];   // (N, K), K-major
  alignas(1024) T v[256 * 64];  // (N, K), N contiguous
  alignas(1024) T o[64 * 256];  // (M, N), N contiguous
  alignas(1024) T s[64 * 64];   // (M, N), laid out as the stmatrix form needs
};

template <class T>
struct Mma_ops;
template <>
struct Mma_ops<cutlass::bfloat16_t> {
  using Ss = qp::MMA_64x64x16_F32BF16BF16_SS<GMMA::Major::K, GMMA::Major::K>;
  using Rs = qp::MMA_64x256x16_F32BF16BF16_RS<GMMA::Major::K, GMMA::Major::MN>;
};
template <>
struct Mma_ops<cutlass::half_t> {
  using Ss = qp::MMA_64x64x16_F32F16F16_SS<GMMA::Major::K, GMMA::Major::K>;
  using Rs = qp::MMA_64x256x16_F32F16F16_RS<GMMA::Major::K, GMMA::Major::MN>;
};

// Warpgroup 1: global to shared with cp.async, 16 bytes per copy.
template <class T>
__device__ void load_tiles(const T* a, const T* b, const T* v, Shared_tiles<T>& smem) {
  const int thread = threadIdx.x - kWarpgroupThreads;
  auto k_major = make_tiled_copy(Copy_Atom<qp::Cp_async_16, T>{},
                                 Layout<Shape<_16, _8>, Stride<_8, _1>>{}, Layout<Shape<_1, _8>>{});
  auto mn_major =
      make_tiled_copy(Copy_Atom<qp::Cp_async_16, T>{}, Layout<Shape<_32, _4>, Stride<_1, _32>>{},
                      Layout<Shape<_8, _1>>{});
  auto gA = make_tensor(make_gmem_ptr(a), make_layout(Shape<_64, _64>{}, LayoutRight{}));
  auto gB = make_tensor(make_gmem_ptr(b), make_layout(Shape<_64, _64>{}, LayoutRight{}));
  auto gV = make_tensor(make_gmem_ptr(v), make_layout(Shape<_256, _64>{}, LayoutLeft{}));
  auto sA = make_tensor(make_smem_ptr(smem.a), Tile_64x64_K<T>{});
  auto sB = make_tensor(make_smem_ptr(smem.b), Tile_64x64_K<T>{});
  auto sV = make_tensor(make_smem_ptr(smem.v), Tile_256x64_MN<T>{});
  auto k_copy = k_major.get_slice(thread);
  auto mn_copy = mn_major.get_slice(thread);
  copy(k_major, k_copy.partition_S(gA), k_copy.partition_D(sA));
  copy(k_major, k_copy.partition_S(gB), k_copy.partition_D(sB));
  qp::cp_async_fence();
  copy(mn_major, mn_copy.partition_S(gV), mn_copy.partition_D(sV));
  qp::cp_async_fence();
  qp::cp_async_wait<1>();  // A and B landed, V may still be in flight
  qp::cp_async_wait_all();
  // cp.async wrote through the generic proxy; wgmma reads through the async one.
  qp::fence_view_async_shared();
  qp::named_barrier_arrive(kThreads, kTilesReady);
}

// Warpgroup 0: S = A B^T (SS), S to shared memory with stmatrix, O = S V
// (RS), O to shared memory with stmatrix, then both out to global memory.
template <class T, class Store_o, class Store_s>
__device__ void compute(Shared_tiles<T>& smem, T* o, T* s) {
  const int thread = threadIdx.x;
  qp::named_barrier_sync(kThreads, kTilesReady);

  auto ss = make_tiled_mma(typename Mma_ops<T>::Ss{});
  auto ss_thread = ss.get_slice(thread);
  auto sA = make_tensor(make_smem_ptr(smem.a), Tile_64x64_K<T>{});
  auto sB = make_tensor(make_smem_ptr(smem.b), Tile_64x64_K<T>{});
  auto tA = ss_thread.partition_fragment_A(sA);
  auto tB = ss_thread.partition_fragment_B(sB);
  auto scores = partition_fragment_C(ss, Shape<_64, _64>{});
  qp::warpgroup_fence_operand(scores);
  qp::warpgroup_arrive();
  ss.accumulate_ = GMMA::ScaleOut::Zero;
  CUTE_UNROLL
  for (int k = 0; k < size<2>(tA); ++k) {
    gemm(ss, tA(_, _, k), tB(_, _, k), scores);
    ss.accumulate_ = GMMA::ScaleOut::One;
  }
  qp::warpgroup_commit_batch();
  qp::warpgroup_wait<0>();
  qp::warpgroup_fence_operand(scores);

  // The accumulator of a 64x64 tile, converted pairwise, is already the
  // register A fragment of m64k16 for each 16-column slice.
  auto rs = make_tiled_mma(typename Mma_ops<T>::Rs{});
  auto rs_thread = rs.get_slice(thread);
  auto sV = make_tensor(make_smem_ptr(smem.v), Tile_256x64_MN<T>{});
  auto tS = rs_thread.partition_fragment_A(sA);
  CUTE_UNROLL
  for (int i = 0; i < size(scores); ++i) tS(i) = static_cast<T>(scores(i));
  // S goes out now, so that no second copy of it stays live beside O.
  auto sS = make_tensor(make_smem_ptr(smem.s), S_tile<T, Store_s>{});
  auto store_s = make_tiled_copy_C(Copy_Atom<Store_s, T>{}, ss);
  auto s_thread = store_s.get_slice(thread);
  auto scores_t = make_fragment_like<T>(scores);
  CUTE_UNROLL
  for (int i = 0; i < size(scores); ++i) scores_t(i) = tS(i);
  copy(store_s, s_thread.retile_S(scores_t), s_thread.partition_D(sS));

  auto tV = rs_thread.partition_fragment_B(sV);
  auto out = partition_fragment_C(rs, Shape<_64, _256>{});
  qp::warpgroup_fence_operand(out);
  qp::warpgroup_arrive();
  rs.accumulate_ = GMMA::ScaleOut::Zero;
  CUTE_UNROLL
  for (int k = 0; k < size<2>(tS); ++k) {
    gemm(rs, tS(_, _, k), tV(_, _, k), out);
    rs.accumulate_ = GMMA::ScaleOut::One;
  }
  qp::warpgroup_commit_batch();
  qp::warpgroup_wait<0>();
  qp::warpgroup_fence_operand(out);

  auto out_t = make_fragment_like<T>(out);
  CUTE_UNROLL
  for (int i = 0; i < size(out); ++i) out_t(i) = static_cast<T>(out(i));
  auto sO = make_tensor(make_smem_ptr(smem.o), Tile_64x256_K<T>{});
  auto store_o = make_tiled_copy_C(Copy_Atom<Store_o, T>{}, rs);
  auto o_thread = store_o.get_slice(thread);
  copy(store_o, o_thread.retile_S(out_t), o_thread.partition_D(sO));

  qp::named_barrier_sync(kWarpgroupThreads, kOutputStored);
  auto gO = make_tensor(make_gmem_ptr(o), make_layout(Shape<_64, _256>{}, LayoutRight{}));
  auto gS = make_tensor(make_gmem_ptr(s), make_layout(Shape<_64, _64>{}, LayoutRight{}));
  for (int i = thread; i < size(gO); i += kWarpgroupThreads) gO(i) = sO(i);
  for (int i = thread; i < size(gS); i += kWarpgroupThreads) gS(i) = sS(i);
}

template <class T, class Store_o, class Store_s>
__global__ void __launch_bounds__(kThreads, 1)
    hopper_primitives_kernel(const T* a, const T* b, const T* v, T* o, T* s) {
  auto& smem = *qp::dynamic_shared_memory<Shared_tiles<T>>();
  if (threadIdx.x >= kWarpgroupThreads) {
    load_tiles(a, b, v, smem);
  } else {
    compute<T, Store_o, Store_s>(smem, o, s);
  }
}

// Both element types and every stmatrix form, instantiated so that ptxas
// compiles them. O, the 64x256 tile, is stored with x4 or x2 as an epilogue
// would; the narrower forms store S.
using cutlass::bfloat16_t;
using cutlass::half_t;
template __global__ void
hopper_primitives_kernel<bfloat16_t, qp::SM90_U32x4_STSM_N, qp::SM90_U16x8_STSM_T>(
    const bfloat16_t*, const bfloat16_t*, const bfloat16_t*, bfloat16_t*, bfloat16_t*);
template __global__ void
hopper_primitives_kernel<half_t, qp::SM90_U32x2_STSM_N, qp::SM90_U16x4_STSM_T>(const half_t*,
                                                                               const half_t*,
                                                                               const half_t*,
                                                                               half_t*, half_t*);
template __global__ void
hopper_primitives_kernel<bfloat16_t, qp::SM90_U32x4_STSM_N, qp::SM90_U32x1_STSM_N>(
    const bfloat16_t*, const bfloat16_t*, const bfloat16_t*, bfloat16_t*, bfloat16_t*);
template __global__ void
hopper_primitives_kernel<half_t, qp::SM90_U32x4_STSM_N, qp::SM90_U16x2_STSM_T>(const half_t*,
                                                                               const half_t*,
                                                                               const half_t*,
                                                                               half_t*, half_t*);

}  // namespace quill_hopper_primitives
