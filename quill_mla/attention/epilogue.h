// The attention kernel's epilogue of a piece: warpgroup 0's row statistics
// to both warpgroups, each output half normalised and staged in shared
// memory, and the staged tile copied out by warpgroup 0 with the rows'
// log-sum-exp. A whole piece goes to the output in T (Whole_piece_output);
// any other piece to its work-buffer slot in float32, for the combine kernel
// (Partial_piece_output).
#pragma once

#include <cmath>
#include <cstdint>
#include <cute/tensor.hpp>

#include "attention/piece.h"
#include "attention/pipeline.h"
#include "attention/softmax.h"
#include "attention/tiles.h"
#include "common/kv_cache_format.h"
#include "common/params.h"
#include "quill_platform/barriers.h"
#include "quill_platform/device.h"
#include "quill_platform/fences.h"
#include "quill_platform/stmatrix.h"

namespace quill {

// A whole piece: the output rows in T, through the swizzled staging tile.
template <typename Kernel_traits>
struct Whole_piece_output {
  using Element = typename Kernel_traits::Element;

  // Warpgroup `warpgroup`'s normalised output half, rounded to T, into its
  // columns of the staging tile.
  template <typename SharedStorage, typename Output>
  __device__ __forceinline__ static void stage(SharedStorage& storage, const Output& out,
                                               int warpgroup, int t) {
    using namespace cute;
    Tensor sO =
        make_tensor(make_smem_ptr(storage.smem_o.data()), typename Kernel_traits::SmemLayoutO{});
    auto smem_tiled_copy_o =
        make_tiled_copy_C(Copy_Atom<quill_platform::SM90_U32x4_STSM_N, Element>{}, out.tiled_mma_o);
    auto smem_thr_copy_o = smem_tiled_copy_o.get_thread_slice(t);
    Tensor rO = make_tensor_like<Element>(out.tOrO);
    CUTE_UNROLL
    for (int i = 0; i < size(out.tOrO); ++i) rO(i) = Element(out.tOrO(i));
    Tensor sO_half =
        local_tile(sO, Shape<Int<Kernel_traits::kBlockM>, Int<Kernel_traits::kHeadDimV / 2>>{},
                   make_coord(_0{}, warpgroup));
    copy(smem_tiled_copy_o, smem_thr_copy_o.retile_S(rO), smem_thr_copy_o.partition_D(sO_half));
  }

  // Warpgroup 0: the staged tile to the piece's output rows (the first
  // `valid_rows` of them). Returns the lse row of the piece's query head.
  template <typename SharedStorage>
  __device__ __forceinline__ static float* store(const Quill_fwd_mla_params& params,
                                                 SharedStorage& storage, const Piece& piece,
                                                 int valid_rows, int t) {
    using namespace cute;
    constexpr int kBlockM = Kernel_traits::kBlockM;
    Tensor sO =
        make_tensor(make_smem_ptr(storage.smem_o.data()), typename Kernel_traits::SmemLayoutO{});
    Element* base = static_cast<Element*>(params.o_ptr) + piece.batch * params.o_batch_stride +
                    int64_t(piece.m_block) * kBlockM * params.o_row_stride +
                    piece.head * params.o_head_stride;
    Tensor gO = make_tensor(make_gmem_ptr(base),
                            make_shape(Int<kBlockM>{}, Int<Kernel_traits::kHeadDimV>{}),
                            make_stride(params.o_row_stride, _1{}));
    store_tile<typename Tile_copies<Kernel_traits>::Store>(sO, gO, valid_rows, t);
    return params.softmax_lse_ptr +
           (int64_t(piece.batch) * params.num_heads + piece.head) * params.seqlen_q;
  }
};

// A partial piece: float32 rows in the work-buffer slot of its split.
template <typename Kernel_traits>
struct Partial_piece_output {
  using Layout_o_accum = typename Tile_copies<Kernel_traits>::SmemLayoutOAccum;

  // Warpgroup `warpgroup`'s normalised output half into its columns of the
  // row-major float32 staging.
  template <typename SharedStorage, typename Output>
  __device__ __forceinline__ static void stage(SharedStorage& storage, const Output& out,
                                               int warpgroup, int t) {
    using namespace cute;
    Tensor sOaccum = make_tensor(make_smem_ptr(storage.smem_o_accum.data()), Layout_o_accum{});
    Tensor sO_half =
        local_tile(sOaccum, Shape<Int<Kernel_traits::kBlockM>, Int<Kernel_traits::kHeadDimV / 2>>{},
                   make_coord(_0{}, warpgroup));
    copy(out.tOrO, out.tiled_mma_o.get_thread_slice(t).partition_C(sO_half));
  }

  // Warpgroup 0: the staged rows to the split's slot (the first `valid_rows`
  // of them). Returns the slot's lse row of the piece's query head.
  template <typename SharedStorage>
  __device__ __forceinline__ static float* store(const Quill_fwd_mla_params& params,
                                                 SharedStorage& storage, const Piece& piece,
                                                 int valid_rows, int t) {
    using namespace cute;
    Tensor sOaccum = make_tensor(make_smem_ptr(storage.smem_o_accum.data()), Layout_o_accum{});
    const int64_t slot = params.num_splits_ptr[piece.batch] + piece.n_split_idx;
    const int64_t row0 = (slot * params.num_heads + piece.head) * params.seqlen_q;
    float* base =
        params.o_accum_ptr + (row0 + int64_t(piece.m_block) * Kernel_traits::kBlockM) * params.d_v;
    Tensor gOaccum = make_tensor(make_gmem_ptr(base), Layout_o_accum{});
    store_tile<typename Tile_copies<Kernel_traits>::Store_accum>(sOaccum, gOaccum, valid_rows, t);
    return params.softmax_lse_accum_ptr + row0;
  }
};

// The epilogue of a piece, in both warpgroups: `out` is the warpgroup's
// output half, `softmax` warpgroup 0's row statistics.
template <typename Kernel_traits, Kv_cache_format kFormat, typename SharedStorage, typename Output>
__device__ __forceinline__ void piece_epilogue(const Quill_fwd_mla_params& params,
                                               SharedStorage& storage, const Piece& piece,
                                               Output& out, const Online_softmax& softmax,
                                               int warpgroup, int t) {
  constexpr int kBlockM = Kernel_traits::kBlockM;
  constexpr int kThreads = Kernel_traits::kNThreads;
  // Both warpgroups take warpgroup 0's row statistics.
  float row_max[2];
  float row_sum[2];
  if (warpgroup == 0) {
    CUTE_UNROLL
    for (int a = 0; a < 2; ++a) {
      row_max[a] = softmax.row_max[a];
      row_sum[a] = softmax.row_sum[a];
      storage.smem_row_max[2 * t + a] = row_max[a];
      storage.smem_row_sum[2 * t + a] = row_sum[a];
    }
    quill_platform::named_barrier_arrive(kThreads, kRowStatisticsReady);
  } else {
    quill_platform::named_barrier_sync(kThreads, kRowStatisticsReady);
    CUTE_UNROLL
    for (int a = 0; a < 2; ++a) {
      row_max[a] = storage.smem_row_max[2 * t + a];
      row_sum[a] = storage.smem_row_sum[2 * t + a];
    }
  }
  float inv[2];
  float lse[2];
  // A partial lse goes out in the combine's unit, which it takes from the
  // caller's softmax scale; the scores' own scale includes a flat cache's
  // k_scale, as do the values.
  const float lse_unit = piece.whole ? 1.0f : partial_lse_unit(params.softmax_scale);
  float score_scale = params.softmax_scale;
  if constexpr (kFormat == Kv_cache_format::kFp8Flat) score_scale *= *params.k_scale_ptr;
  finish_rows(row_max, row_sum, lse_factors(score_scale, lse_unit),
              piece.whole ? INFINITY : -INFINITY, inv, lse);
  if constexpr (kFormat == Kv_cache_format::kFp8Flat) {
    // The values are the codes: the cache's k_scale completes them.
    const float k_scale = *params.k_scale_ptr;
    inv[0] *= k_scale;
    inv[1] *= k_scale;
  }
  scale_rows(out.tOrO, inv);

  __syncthreads();
  if (piece.whole) {
    Whole_piece_output<Kernel_traits>::stage(storage, out, warpgroup, t);
  } else {
    Partial_piece_output<Kernel_traits>::stage(storage, out, warpgroup, t);
  }
  // The staging overlays the query tile, whose rows past the sequence's query
  // rows the next piece does not reload: its MMAs read what is left there
  // through the async proxy.
  quill_platform::fence_view_async_shared();
  __syncthreads();

  if (warpgroup != 0) return;
  const int valid_rows = params.seqlen_q - piece.m_block * kBlockM;
  float* lse_out;
  if (piece.whole) {
    lse_out = Whole_piece_output<Kernel_traits>::store(params, storage, piece, valid_rows, t);
  } else {
    lse_out = Partial_piece_output<Kernel_traits>::store(params, storage, piece, valid_rows, t);
  }
  // The thread that holds column 0 of its two rows writes their lse.
  if (t % 4 == 0) {
    CUTE_UNROLL
    for (int a = 0; a < 2; ++a) {
      const int row = Fragment_position::row(t, 2 * a);
      if (row < valid_rows) lse_out[piece.m_block * kBlockM + row] = lse[a];
    }
  }
}

}  // namespace quill
