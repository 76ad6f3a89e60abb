// Warpgroup 0's role in the attention kernel: the scores of each key block
// against the query tile, the online softmax over them, the probabilities
// handed to warpgroup 1 in parts, and its half of the value product (output
// columns 0..255).
#pragma once

#include <cute/tensor.hpp>

#include "attention/mma.h"
#include "attention/piece.h"
#include "attention/pipeline.h"
#include "attention/probabilities.h"
#include "attention/softmax.h"
#include "attention/stage_tiles.h"
#include "common/params.h"
#include "quill_platform/barriers.h"
#include "quill_platform/device.h"
#include "quill_platform/gmma.h"

namespace quill {

// Warpgroup 0's state across the key blocks of a piece: the exponent's scale
// of the scores, the rows of the causal mask, and the score MMAs with their
// operands. The query's first k slices (tQr) are in registers for the MMAs
// of tiled_mma_r; the rest of the query tile (tSrQ) and the key tiles of
// both stages (keys) are read through descriptors formed once per piece.
// The record names the MMAs and fragments that run_score_softmax_role
// declares and is built in place, as Output_half is and for its reason.
template <typename TiledMmaS, typename FragmentQ, typename TiledMmaR, typename FragmentQr,
          typename KeyStages>
struct Score_softmax_role {
  float scale_log2;
  const Causal_rows& causal;
  TiledMmaS& tiled_mma_s;
  const FragmentQ& tSrQ;
  TiledMmaR& tiled_mma_r;
  FragmentQr& tQr;
  const KeyStages& keys;  // Stage_operands
};

// The query tile's first kRegisterTile k slices, which the register
// fragment covers.
template <typename Kernel_traits, int kRegisterTile, typename TensorQ>
__device__ __forceinline__ auto query_register_tile(const TensorQ& sQ) {
  return cute::local_tile(
      sQ, cute::Shape<cute::Int<Kernel_traits::kBlockM>, cute::Int<16 * kRegisterTile>>{},
      cute::make_coord(cute::_0{}, cute::_0{}));
}

// The query's first kRegisterSlices k slices into the role's registers from
// sQr (query_register_tile), once the query tile has landed. The fragment
// covers whole slabs; no MMA reads the slices past kRegisterSlices, and
// ptxas drops their loads.
template <typename Kernel_traits, int kRegisterSlices, typename Role, typename TensorQr>
__device__ __forceinline__ void load_query_slices(Role& role, const TensorQr& sQr, int t) {
  auto copy_r = cute::make_tiled_copy_A(
      cute::Copy_Atom<cute::UniversalCopy<uint32_t>, typename Kernel_traits::Element>{},
      role.tiled_mma_r);
  auto thr_copy_r = copy_r.get_thread_slice(t);
  auto tQr_view = thr_copy_r.retile_D(role.tQr);
  if constexpr (kRegisterSlices > 0) {
    cute::copy(copy_r, thr_copy_r.partition_S(sQr), tQr_view);
    // The piece's epilogue stages its row statistics over the query tile:
    // none of this warpgroup's warps may write there before all have read.
    quill_platform::named_barrier_sync(Kernel_traits::kNThreadsPerWarpgroup, kQueryInRegisters);
  }
}

// Warpgroup 0's part of one key block: the scores once the tile is
// published, the online softmax, the probabilities handed off in parts
// with its half of the value product behind each (a part is exponentiated
// while the MMAs of the parts before it run), the rescale of its output
// half when a row's maximum rose. No block-wide barrier separates the
// blocks: the next block's scores follow this block's values on the tensor
// cores while warpgroup 1's half of them may still run, and the tile goes
// back to the producer as soon as both halves are done. Each batch of MMAs
// is waited for inside the step: a batch pending across the loop's back
// edge makes ptxas copy its accumulators and serialise the MMAs, and the
// next scores issued before this block's values are waited for keep the
// score accumulator live beside the probabilities' registers (spills).
template <typename Kernel_traits, bool Is_causal, int kRegisterSlices, typename SharedStorage,
          typename Role, typename Output>
__device__ __forceinline__ void score_softmax_step(
    SharedStorage& storage, Role& role, Output& out, Online_softmax& softmax,
    const Key_tile_state<Kernel_traits::kNThreads>& tiles, int masking_step, const Piece& piece,
    int t) {
  using namespace cute;
  constexpr int kBlockM = Kernel_traits::kBlockM;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  constexpr int kThreads = Kernel_traits::kNThreads;
  constexpr int kMaskingSteps = Is_causal ? 2 : 1;

  // The tile was waited for at the end of the block before (or before the
  // loop).
  const auto tSrK = role.keys.of(tiles.stage());
  Tensor tSrS = partition_fragment_C(role.tiled_mma_s, Shape<Int<kBlockM>, Int<kBlockN>>{});
  score_gemm_issue<kRegisterSlices>(role.tiled_mma_r, role.tiled_mma_s, role.tQr, role.tSrQ, tSrK,
                                    tSrS);
  quill_platform::warpgroup_wait<0>();
  quill_platform::warpgroup_fence_operand(tSrS);

  // The non-causal instance masks its first block only: one condition for
  // both branches.
  const bool first = masking_step == kMaskingSteps;
  const bool masked = Is_causal ? masking_step > 0 : first;
  if (masked) {
    if constexpr (Is_causal) {
      mask_causal(tSrS, t, tiles.n_block, role.causal);
    } else {
      mask_columns(tSrS, t, piece.seqlen_k - tiles.n_block * kBlockN);
    }
  }
  float drop[2];
  bool rescale;
  const Block_exponent exponent =
      first ? softmax.template new_maxima<true>(tSrS, role.scale_log2, drop, rescale)
            : softmax.template new_maxima<false>(tSrS, role.scale_log2, drop, rescale);
  float scale_o[2] = {1.0f, 1.0f};
  auto tOrV = out.tiled_mma_o.get_thread_slice(t).partition_fragment_B(
      value_half<Kernel_traits>(storage, tiles.stage(), 0));
  publish_parts<0, kThreads>(storage, tSrS, exponent, out, tOrV, drop, scale_o, rescale, t);
  if (first) {
    softmax.template add_sums<true>(tSrS, scale_o);
  } else {
    softmax.template add_sums<false>(tSrS, scale_o);
  }
  // The next tile's wait comes before this block's values are waited for,
  // so that its barrier passes while they run (warpgroup 1 publishes the
  // tile once it has every part of these probabilities). Waited for: the
  // next block's scores follow on the tensor cores, without a block-wide
  // barrier (warpgroup 1's half may still run), and the tile is released for
  // the block two on.
  tiles.wait_next();
  quill_platform::warpgroup_wait<0>();
  quill_platform::warpgroup_fence_operand(out.tOrO);
  tiles.release();
}

// Warpgroup 0 over the key blocks of a piece, into its output half `out`
// and the row statistics `softmax`: the query slices of kRegisterSlices and
// kRegisterTile (the kernel's choice per cache format), the exponent's
// scale and where the piece's keys sit in the whole sequence come from the
// kernel.
template <typename Kernel_traits, bool Is_causal, int kRegisterSlices, int kRegisterTile,
          typename SharedStorage, typename TensorQ, typename Output>
__device__ __forceinline__ void run_score_softmax_role(const Quill_fwd_mla_params& params,
                                                       SharedStorage& storage, const Piece& piece,
                                                       const TensorQ& sQ, Output& out,
                                                       Online_softmax& softmax, float scale_log2,
                                                       const Key_positions& keys, int t) {
  constexpr int kMaskingSteps = Is_causal ? 2 : 1;
  using Tiles = Key_tile_state<Kernel_traits::kNThreads>;
  using Atoms = Mla_mma_atoms<typename Kernel_traits::Element>;
  const Causal_rows causal = causal_rows(t, piece.m_block, piece.seqlen_k, params.seqlen_q,
                                         params.q_heads_per_head_k, keys);
  using TiledMmaS = decltype(cute::make_tiled_mma(typename Atoms::Scores{}));
  TiledMmaS tiled_mma_s;
  auto tSrQ = tiled_mma_s.get_thread_slice(t).partition_fragment_A(sQ);
  using TiledMmaR = decltype(cute::make_tiled_mma(typename Atoms::ScoresFromRegisters{}));
  TiledMmaR tiled_mma_r;
  auto sQr = query_register_tile<Kernel_traits, kRegisterTile>(sQ);
  auto tQr = tiled_mma_r.get_thread_slice(t).partition_fragment_A(sQr);
  auto thr_mma_s = tiled_mma_s.get_thread_slice(t);
  const auto key_stages =
      stage_operands(thr_mma_s.partition_fragment_B(key_tile<Kernel_traits>(storage, 0)),
                     thr_mma_s.partition_fragment_B(key_tile<Kernel_traits>(storage, 1)));
  Score_softmax_role<TiledMmaS, decltype(tSrQ), TiledMmaR, decltype(tQr), decltype(key_stages)>
      role{scale_log2, causal, tiled_mma_s, tSrQ, tiled_mma_r, tQr, key_stages};
  if (piece.empty()) return;
  // The first tile's barrier covers the query tile's copies too.
  Tiles::first_block(piece.n_block_min, piece.n_block_max).wait();
  load_query_slices<Kernel_traits, kRegisterSlices>(role, sQr, t);
  // The block index is the loop's variable, as in warpgroup 1's loop
  // (run_producer_value_role).
  int masking_step = kMaskingSteps;
  for (int n_block = piece.n_block_max - 1; n_block >= piece.n_block_min;
       --n_block, --masking_step) {
    score_softmax_step<Kernel_traits, Is_causal, kRegisterSlices>(
        storage, role, out, softmax, Tiles{n_block, piece.n_block_min, piece.n_block_max},
        masking_step, piece, t);
  }
}

}  // namespace quill
