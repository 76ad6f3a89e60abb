// The split-KV MLA attention kernel. Each block takes one schedule partition
// for one 64-row query block and one head, and walks the pieces of the
// sequences in it. Warpgroup 0 computes scores and the online softmax and
// owns output columns 0..255; warpgroup 1 streams the key tiles (two
// pipeline stages, attention/pipeline.h; page indices read a block ahead of
// the copies) and owns columns 256..511.
// A piece that covers its whole sequence is written to the output; any other
// piece to its work-buffer slot, for the combine kernel.
#pragma once

#include <cutlass/numeric_types.h>

#include <cmath>
#include <cute/tensor.hpp>
#include <type_traits>

#include "attention/key_formats.h"
#include "attention/paged_rows.h"
#include "attention/pipeline.h"
#include "attention/softmax.h"
#include "attention/sparse_rows.h"
#include "attention/tiles.h"
#include "attention/traits.h"
#include "common/check.h"
#include "common/params.h"
#include "quill_platform/barriers.h"
#include "quill_platform/device.h"
#include "quill_platform/device_math.h"
#include "quill_platform/fences.h"
#include "quill_platform/gmma.h"
#include "quill_platform/stmatrix.h"
#include "schedule/schedule_row.h"

namespace quill {

namespace GMMA = cute::SM90::GMMA;

// The warpgroup MMAs of one element type: scores Q K^T with both operands in
// shared memory, and P V with P in registers and V the key tile read in place
// (head dimension contiguous: MN-major).
template <typename Element>
struct Mla_mma_atoms {
  static constexpr bool kBf16 = std::is_same_v<Element, cutlass::bfloat16_t>;
  static_assert(kBf16 || std::is_same_v<Element, cutlass::half_t>, "bf16 or fp16");
  using Scores = std::conditional_t<
      kBf16, quill_platform::MMA_64x64x16_F32BF16BF16_SS<GMMA::Major::K, GMMA::Major::K>,
      quill_platform::MMA_64x64x16_F32F16F16_SS<GMMA::Major::K, GMMA::Major::K>>;
  using ScoresFromRegisters = std::conditional_t<
      kBf16, quill_platform::MMA_64x64x16_F32BF16BF16_RS<GMMA::Major::K, GMMA::Major::K>,
      quill_platform::MMA_64x64x16_F32F16F16_RS<GMMA::Major::K, GMMA::Major::K>>;
  using Values = std::conditional_t<
      kBf16, quill_platform::MMA_64x256x16_F32BF16BF16_RS<GMMA::Major::K, GMMA::Major::MN>,
      quill_platform::MMA_64x256x16_F32F16F16_RS<GMMA::Major::K, GMMA::Major::MN>>;
};

// One batch of warpgroup MMAs over every k slice, committed and not waited
// for: the accumulators (and a register A operand) stay untouched until a
// warpgroup_wait that covers the batch (then warpgroup_fence_operand).
template <int kBegin, int kEnd, typename TiledMma, typename TensorA, typename TensorB,
          typename TensorC>
__device__ __forceinline__ void warpgroup_gemm_issue_slices(TiledMma& tiled_mma, const TensorA& a,
                                                            const TensorB& b, TensorC& c,
                                                            bool zero_init) {
  static_assert(0 <= kBegin && kBegin < kEnd && kEnd <= decltype(cute::size<2>(a))::value);
  quill_platform::warpgroup_fence_operand(c);
  quill_platform::warpgroup_arrive();
  tiled_mma.accumulate_ = zero_init ? GMMA::ScaleOut::Zero : GMMA::ScaleOut::One;
  CUTE_UNROLL
  for (int k = kBegin; k < kEnd; ++k) {
    cute::gemm(tiled_mma, a(cute::_, cute::_, k), b(cute::_, cute::_, k), c);
    tiled_mma.accumulate_ = GMMA::ScaleOut::One;
  }
  quill_platform::warpgroup_commit_batch();
}

// The query's k slices the score MMAs take from registers (their A reads
// leave the shared-memory port, which the score MMAs otherwise fill); the
// rest come from the shared tile through descriptors. Fewer beside a
// converting producer, whose registers the kernel's allocation also holds:
// 5 and 7 spill beside the flat fp8 one, 4 beside the grouped one. Below
// those, ptxas schedules the softmax longer with some counts than others;
// these give each format its shortest key block.
template <Kv_cache_format kFormat>
inline constexpr int kQueryRegisterSlices = kFormat == Kv_cache_format::k16Bit     ? 9
                                            : kFormat == Kv_cache_format::kFp8Flat ? 6
                                                                                   : 3;
// The register fragment covers whole 64-column slabs of the query tile (a
// tile of its layout, four slices each); no MMA reads the slices past
// kQueryRegisterSlices, and ptxas drops their loads.
template <Kv_cache_format kFormat>
inline constexpr int kQueryRegisterTile = kQueryRegisterSlices<kFormat> > 4
                                              ? (kQueryRegisterSlices<kFormat> + 3) / 4 * 4
                                              : 4;

// The score MMAs of one key block, committed and not waited for: the first
// slices with the query in registers (tQr, kQueryRegisterSlices of them),
// the rest with both operands in shared memory.
template <int kRegisterSlices, typename TiledMmaR, typename TiledMmaS, typename FragmentQr,
          typename FragmentQ, typename FragmentK, typename FragmentS>
__device__ __forceinline__ void score_gemm_issue(TiledMmaR& tiled_mma_r, TiledMmaS& tiled_mma_s,
                                                 const FragmentQr& tQr, const FragmentQ& tSrQ,
                                                 const FragmentK& tSrK, FragmentS& tSrS) {
  constexpr int kSlices = decltype(cute::size<2>(tSrQ))::value;
  static_assert(kRegisterSlices <= decltype(cute::size<2>(tQr))::value);
  quill_platform::warpgroup_fence_operand(tSrS);
  quill_platform::warpgroup_arrive();
  tiled_mma_r.accumulate_ = GMMA::ScaleOut::Zero;
  CUTE_UNROLL
  for (int k = 0; k < kRegisterSlices; ++k) {
    cute::gemm(tiled_mma_r, tQr(cute::_, cute::_, k), tSrK(cute::_, cute::_, k), tSrS);
    tiled_mma_r.accumulate_ = GMMA::ScaleOut::One;
  }
  tiled_mma_s.accumulate_ = kRegisterSlices > 0 ? GMMA::ScaleOut::One : GMMA::ScaleOut::Zero;
  CUTE_UNROLL
  for (int k = kRegisterSlices; k < kSlices; ++k) {
    cute::gemm(tiled_mma_s, tSrQ(cute::_, cute::_, k), tSrK(cute::_, cute::_, k), tSrS);
    tiled_mma_s.accumulate_ = GMMA::ScaleOut::One;
  }
  quill_platform::warpgroup_commit_batch();
}

// Rounds the probabilities of column groups [kBegin, kEnd) (eight keys
// each) to T two at a time into the register A operand: one converting
// instruction per pair that writes the pair in the operand's order (low
// element first), with no half swaps after it.
template <int kBegin, int kEnd, typename Scores, typename Probabilities>
__device__ __forceinline__ void pack_probabilities(const Scores& scores, Probabilities& probs) {
  using Element = typename Probabilities::value_type;
  auto words = cute::recast<uint32_t>(probs);
  CUTE_UNROLL
  for (int i = 2 * kBegin; i < 2 * kEnd; ++i) {
    words(i) = quill_platform::pack_pair<Element>(scores(2 * i), scores(2 * i + 1));
  }
}

// The probabilities and keys of one part of a key block (Probability_handoff):
// column groups of the score fragment, and k slices of the value MMA (16
// keys each, two column groups).
template <int kPart>
struct Probability_part {
  static constexpr int kGroups = 8 / kProbabilityParts;
  static constexpr int kBeginGroup = kPart * kGroups;
  static constexpr int kEndGroup = kBeginGroup + kGroups;
  static constexpr int kBeginSlice = kBeginGroup / 2;
  static constexpr int kEndSlice = kEndGroup / 2;
};

// Warpgroup 0 publishes part kPart of a block's probabilities: rounded into
// its own A operand and stored in fragment order, [column group][thread].
template <int kPart, int kThreads, typename SharedStorage, typename Scores, typename Probabilities>
__device__ __forceinline__ void publish_probabilities(SharedStorage& storage, const Scores& scores,
                                                      Probabilities& probs, int t) {
  using Part = Probability_part<kPart>;
  pack_probabilities<Part::kBeginGroup, Part::kEndGroup>(scores, probs);
  CUTE_UNROLL
  for (int g = Part::kBeginGroup; g < Part::kEndGroup; ++g) {
    CUTE_UNROLL
    for (int v = 0; v < 4; ++v) storage.smem_p[(g * 128 + t) * 4 + v] = probs(4 * g + v);
  }
  Probability_handoff<kThreads>::template publish<kPart>();
}

// Warpgroup 1 takes part kPart of a block's probabilities into its A operand
// (as 32-bit words: the MMA's A registers, complete before its fence).
template <int kPart, int kThreads, typename SharedStorage, typename Probabilities>
__device__ __forceinline__ void receive_probabilities(const SharedStorage& storage,
                                                      Probabilities& probs, int t) {
  using Part = Probability_part<kPart>;
  Probability_handoff<kThreads>::template receive<kPart>();
  auto words = cute::recast<uint32_t>(probs);
  const auto* published = reinterpret_cast<const uint32_t*>(storage.smem_p.data());
  CUTE_UNROLL
  for (int g = Part::kBeginGroup; g < Part::kEndGroup; ++g) {
    CUTE_UNROLL
    for (int v = 0; v < 2; ++v) words(2 * g + v) = published[(g * 128 + t) * 2 + v];
  }
}

// Warpgroup 0 from part kPart on: each part exponentiated, published and
// followed by its value MMAs on the part's keys, so that they run while the
// next part is exponentiated. The row factors go out with the first part,
// after which the output half is rescaled when a row's maximum rose.
template <int kPart, int kThreads, typename SharedStorage, typename Scores, typename TiledMmaO,
          typename TensorP, typename TensorV, typename TensorO>
__device__ __forceinline__ void publish_parts(SharedStorage& storage, Scores& tSrS,
                                              const Block_exponent& exponent,
                                              TiledMmaO& tiled_mma_o, TensorP& tOrP,
                                              const TensorV& tOrV, TensorO& tOrO,
                                              const float drop[2], float (&scale_o)[2],
                                              bool rescale, int t) {
  using Part = Probability_part<kPart>;
  Online_softmax::exponentiate<Part::kBeginGroup, Part::kEndGroup>(tSrS, exponent);
  if constexpr (kPart == 0) {
    if (rescale) Online_softmax::rescale_factors(drop, exponent.scale_log2, scale_o);
    storage.smem_scale[2 * t] = scale_o[0];
    storage.smem_scale[2 * t + 1] = scale_o[1];
  }
  publish_probabilities<kPart, kThreads>(storage, tSrS, tOrP, t);
  if constexpr (kPart == 0) {
    if (rescale) scale_rows(tOrO, scale_o);
  }
  warpgroup_gemm_issue_slices<Part::kBeginSlice, Part::kEndSlice>(tiled_mma_o, tOrP, tOrV, tOrO,
                                                                  /*zero_init=*/false);
  if constexpr (kPart + 1 < kProbabilityParts) {
    publish_parts<kPart + 1, kThreads>(storage, tSrS, exponent, tiled_mma_o, tOrP, tOrV, tOrO, drop,
                                       scale_o, rescale, t);
  }
}

// Warpgroup 1 from part kPart on: each part received and followed by its
// value MMAs. With the first part come the row factors (the output half is
// rescaled when warpgroup 0's warp of the same rows rescaled); once the
// last part is read, `publish_next` publishes the next key tile (warpgroup 0
// may then write the next block's probabilities).
template <int kPart, int kThreads, typename SharedStorage, typename TiledMmaO, typename TensorP,
          typename TensorV, typename TensorO, typename Publish>
__device__ __forceinline__ void receive_parts(const SharedStorage& storage, TiledMmaO& tiled_mma_o,
                                              TensorP& tOrP, const TensorV& tOrV, TensorO& tOrO,
                                              const Publish& publish_next, int t) {
  using Part = Probability_part<kPart>;
  receive_probabilities<kPart, kThreads>(storage, tOrP, t);
  if constexpr (kPart == 0) {
    const float scale_o[2] = {storage.smem_scale[2 * t], storage.smem_scale[2 * t + 1]};
    if (any_rescale(scale_o)) scale_rows(tOrO, scale_o);
  }
  if constexpr (kPart + 1 == kProbabilityParts) publish_next();
  warpgroup_gemm_issue_slices<Part::kBeginSlice, Part::kEndSlice>(tiled_mma_o, tOrP, tOrV, tOrO,
                                                                  /*zero_init=*/false);
  if constexpr (kPart + 1 < kProbabilityParts) {
    receive_parts<kPart + 1, kThreads>(storage, tiled_mma_o, tOrP, tOrV, tOrO, publish_next, t);
  }
}

// The exponent's scale of the scores. A flat fp8 tile holds the codes: the
// cache's one k_scale (a device value, so that a captured graph picks up a
// new one) is a common factor of every score, folded in here (the epilogue
// folds it into the lse's), and of every value, applied with the output's
// normalisation. Formed by warpgroup 0 for its piece rather than kept for
// the whole kernel: a value live across both roles costs a register in
// each.
template <Kv_cache_format kFormat>
__device__ __forceinline__ float score_scale_log2(const Quill_fwd_mla_params& params) {
  if constexpr (kFormat == Kv_cache_format::kFp8Flat) {
    return params.softmax_scale_log2 * *params.k_scale_ptr;
  } else {
    return params.softmax_scale_log2;
  }
}

// The shared key tile of key block n_block: its pipeline stage's buffer.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ auto key_tile(SharedStorage& storage, int n_block) {
  using Pipeline = Key_tile_pipeline<Kernel_traits::kNThreads>;
  return cute::make_tensor(
      cute::make_smem_ptr(storage.smem_k.data() + Pipeline::stage(n_block) * Kernel_traits::kTileK),
      typename Kernel_traits::SmemLayoutK{});
}

// Warpgroup `warpgroup`'s half of the value columns of key block n_block's
// tile, read in place.
template <typename Kernel_traits, typename SharedStorage>
__device__ __forceinline__ auto value_half(SharedStorage& storage, int n_block, int warpgroup) {
  using Pipeline = Key_tile_pipeline<Kernel_traits::kNThreads>;
  constexpr int kHalfV = Kernel_traits::kHeadDimV / 2;
  auto sV = cute::make_tensor(
      cute::make_smem_ptr(storage.smem_k.data() + Pipeline::stage(n_block) * Kernel_traits::kTileK),
      typename Kernel_traits::SmemLayoutV{});
  return cute::local_tile(sV, cute::Shape<cute::Int<kHalfV>, cute::Int<Kernel_traits::kBlockN>>{},
                          cute::make_coord(warpgroup, cute::_0{}));
}

// An MMA operand's descriptors over both stages of the key tiles, formed
// once per piece: picking a block's is one select, not the address
// arithmetic of a descriptor at the head of every block.
template <typename Fragment>
struct Stage_operands {
  Fragment stage0;
  Fragment stage1;

  __device__ __forceinline__ auto of(int stage) const {
    return cute::make_tensor(stage == 0 ? stage0.data() : stage1.data(), stage0.layout());
  }
};

template <typename Fragment>
__device__ __forceinline__ Stage_operands<Fragment> stage_operands(const Fragment& stage0,
                                                                   const Fragment& stage1) {
  return {stage0, stage1};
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
          typename TiledMmaR, typename TiledMmaS, typename FragmentQr, typename FragmentQ,
          typename FragmentK, typename TiledMmaO, typename TensorO, typename TensorP>
__device__ __forceinline__ void score_softmax_step(
    const Quill_fwd_mla_params& params, SharedStorage& storage, TiledMmaR& tiled_mma_r,
    TiledMmaS& tiled_mma_s, const FragmentQr& tQr, const FragmentQ& tSrQ,
    const Stage_operands<FragmentK>& keys, TiledMmaO& tiled_mma_o, TensorO& tOrO, TensorP& tOrP,
    Online_softmax& softmax, float scale_log2, const Causal_rows& causal, int n_block,
    int masking_step, int seqlen_k, int n_block_min, int t) {
  using namespace cute;
  constexpr int kBlockM = Kernel_traits::kBlockM;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  constexpr int kThreads = Kernel_traits::kNThreads;
  constexpr int kMaskingSteps = Is_causal ? 2 : 1;
  using Pipeline = Key_tile_pipeline<kThreads>;

  // The tile was waited for at the end of the block before (or before the
  // loop).
  const auto tSrK = keys.of(Pipeline::stage(n_block));
  Tensor tSrS = partition_fragment_C(tiled_mma_s, Shape<Int<kBlockM>, Int<kBlockN>>{});
  score_gemm_issue<kRegisterSlices>(tiled_mma_r, tiled_mma_s, tQr, tSrQ, tSrK, tSrS);
  quill_platform::warpgroup_wait<0>();
  quill_platform::warpgroup_fence_operand(tSrS);

  // The non-causal instance masks its first block only: one condition for
  // both branches.
  const bool first = masking_step == kMaskingSteps;
  const bool masked = Is_causal ? masking_step > 0 : first;
  if (masked) {
    if constexpr (Is_causal) {
      mask_causal(tSrS, t, n_block, causal);
    } else {
      mask_columns(tSrS, t, seqlen_k - n_block * kBlockN);
    }
  }
  float drop[2];
  bool rescale;
  const Block_exponent exponent =
      first ? softmax.template new_maxima<true>(tSrS, scale_log2, drop, rescale)
            : softmax.template new_maxima<false>(tSrS, scale_log2, drop, rescale);
  float scale_o[2] = {1.0f, 1.0f};
  auto tOrV = tiled_mma_o.get_thread_slice(t).partition_fragment_B(
      value_half<Kernel_traits>(storage, n_block, 0));
  publish_parts<0, kThreads>(storage, tSrS, exponent, tiled_mma_o, tOrP, tOrV, tOrO, drop, scale_o,
                             rescale, t);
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
  if (n_block - 1 >= n_block_min) Pipeline::consumer_wait(Pipeline::stage(n_block - 1));
  quill_platform::warpgroup_wait<0>();
  quill_platform::warpgroup_fence_operand(tOrO);
  if (n_block - 2 >= n_block_min) Pipeline::consumer_release(Pipeline::stage(n_block));
}

// Warpgroup 1's state across the key blocks of a piece: the storage-format
// policy of its loads (16-bit copies, or fp8 codes loaded into registers and
// converted into the tile), the rows of a key tile it moves, and the pages of
// those of the block it loads next (read a block ahead of the copies).
template <typename Kernel_traits, Kv_cache_format kFormat, bool kSparse>
struct Producer_state {
  static constexpr int kRows = Kernel_traits::kBlockN / 16;
  using Load = Key_tile_load<Kernel_traits, kFormat>;
  using Key_rows = std::conditional_t<kSparse, Sparse_key_rows<kRows>, Paged_key_rows<kRows>>;
  Load key_load;
  const int* block_table;
  int rows[kRows];
  Key_rows next_rows;
};

// Warpgroup 1 before the first key block: the query tile and the first key
// tile, the pages of the second read. A converting load is done when it
// returns, and its tile goes out at once; copies are published behind the
// second tile's (producer_value_step), so that both fly together.
template <typename Kernel_traits, typename SharedStorage, typename TensorQ, typename State>
__device__ __forceinline__ void producer_prologue(const Quill_fwd_mla_params& params,
                                                  SharedStorage& storage, TensorQ& sQ, State& state,
                                                  int batch, int m_block, int head, int seqlen_k,
                                                  int n_block_min, int n_block_max, int t) {
  constexpr int kBlockN = Kernel_traits::kBlockN;
  using Pipeline = Key_tile_pipeline<Kernel_traits::kNThreads>;
  using Key_rows = typename State::Key_rows;
  const int n_block = n_block_max - 1;
  const Key_rows last_rows =
      Key_rows::read(params, state.block_table, n_block, state.rows, seqlen_k - n_block * kBlockN);
  load_query_tile<Kernel_traits>(params, sQ, batch, m_block, head, t);
  auto sK = key_tile<Kernel_traits>(storage, n_block);
  state.key_load.template load<true>(params, sK, last_rows, n_block, seqlen_k, t);
  quill_platform::cp_async_fence();
  if constexpr (!State::Load::kAsynchronous) {
    Pipeline::template producer_commit<0>(Pipeline::stage(n_block));
  }
  if (n_block - 1 >= n_block_min) {
    state.next_rows = Key_rows::read(params, state.block_table, n_block - 1, state.rows, kBlockN);
    state.key_load.prefetch(params, state.next_rows, n_block - 1, t);
  }
}

// Warpgroup 1's part of one key block: the load of the next key tile into
// the stage of the block before this one, once both value halves are done
// with it (the pages of the tile after it read); this block's
// probabilities; the next tile published (only now, when this block's
// probabilities are read, may warpgroup 0 write the next ones); its half of
// the value product.
template <typename Kernel_traits, typename SharedStorage, typename TiledMmaO, typename TensorO,
          typename TensorP, typename State>
__device__ __forceinline__ void producer_value_step(const Quill_fwd_mla_params& params,
                                                    SharedStorage& storage, TiledMmaO& tiled_mma_o,
                                                    TensorO& tOrO, TensorP& tOrP, State& state,
                                                    int n_block, int seqlen_k, int n_block_min,
                                                    int n_block_max, int t) {
  using namespace cute;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  constexpr int kThreads = Kernel_traits::kNThreads;
  using Pipeline = Key_tile_pipeline<kThreads>;
  using Key_rows = typename State::Key_rows;
  auto thr_mma_o = tiled_mma_o.get_thread_slice(t);

  const bool has_next = n_block - 1 >= n_block_min;
  if (has_next) {
    // The first block's next tile goes into a stage no block has used.
    if (n_block + 1 < n_block_max) Pipeline::producer_acquire(Pipeline::stage(n_block + 1));
    Tensor sK = key_tile<Kernel_traits>(storage, n_block - 1);
    state.key_load.template load<false>(params, sK, state.next_rows, n_block - 1, seqlen_k, t);
    quill_platform::cp_async_fence();
    if (n_block - 2 >= n_block_min) {
      state.next_rows = Key_rows::read(params, state.block_table, n_block - 2, state.rows, kBlockN);
      state.key_load.prefetch(params, state.next_rows, n_block - 2, t);
    }
  }
  if constexpr (State::Load::kAsynchronous) {
    // The first tile's copies, behind the second's.
    if (n_block + 1 == n_block_max) {
      if (has_next) {
        Pipeline::template producer_commit<1>(Pipeline::stage(n_block));
      } else {
        Pipeline::template producer_commit<0>(Pipeline::stage(n_block));
      }
    }
  }

  Tensor tOrV = thr_mma_o.partition_fragment_B(value_half<Kernel_traits>(storage, n_block, 1));
  receive_parts<0, kThreads>(
      storage, tiled_mma_o, tOrP, tOrV, tOrO,
      [&] {
        if (has_next) Pipeline::template producer_commit<0>(Pipeline::stage(n_block - 1));
      },
      t);
  quill_platform::warpgroup_wait<0>();
  quill_platform::warpgroup_fence_operand(tOrO);
}

// Where sequence `batch`'s keys are in the whole sequence, which only the
// causal mask asks. A shard must lie inside its sequence: a first position
// of 0 or more, and its last key's token below the whole sequence's length.
template <bool Is_causal>
__device__ __forceinline__ Key_positions key_positions(const Quill_fwd_mla_params& params,
                                                       int batch, int seqlen_k) {
  if (!Is_causal || params.seqlens_k_global_ptr == nullptr) return {seqlen_k, 1, 0};
  const int offset = params.kv_shard_offset_ptr != nullptr ? params.kv_shard_offset_ptr[batch] : 0;
  const Key_positions keys{params.seqlens_k_global_ptr[batch], params.kv_shard_stride, offset};
  QUILL_DEVICE_CHECK_VALUE(offset >= 0, "sequence", batch, "kv_shard_offset", offset);
  QUILL_DEVICE_CHECK_VALUE(
      seqlen_k == 0 || int64_t(seqlen_k - 1) * keys.stride + offset < int64_t(keys.seqlen_k_global),
      "sequence", batch, "seqlens_k_global", keys.seqlen_k_global);
  return keys;
}

// Warpgroup 0 over the key blocks of a piece.
template <typename Kernel_traits, bool Is_causal, Kv_cache_format kFormat, typename SharedStorage,
          typename TensorQ, typename TiledMmaO, typename TensorO, typename TensorP>
__device__ __forceinline__ void score_softmax_role(const Quill_fwd_mla_params& params,
                                                   SharedStorage& storage, const TensorQ& sQ,
                                                   TiledMmaO& tiled_mma_o, TensorO& tOrO,
                                                   TensorP& tOrP, Online_softmax& softmax,
                                                   int batch, int m_block, int seqlen_k,
                                                   int n_block_min, int n_block_max, int t) {
  constexpr int kMaskingSteps = Is_causal ? 2 : 1;
  constexpr int kRegisterSlices = kQueryRegisterSlices<kFormat>;
  const float scale_log2 = score_scale_log2<kFormat>(params);
  const Causal_rows causal =
      causal_rows(t, m_block, seqlen_k, params.seqlen_q, params.q_heads_per_head_k,
                  key_positions<Is_causal>(params, batch, seqlen_k));
  using TiledMmaS = decltype(cute::make_tiled_mma(
      typename Mla_mma_atoms<typename Kernel_traits::Element>::Scores{}));
  TiledMmaS tiled_mma_s;
  auto tSrQ = tiled_mma_s.get_thread_slice(t).partition_fragment_A(sQ);
  using TiledMmaR = decltype(cute::make_tiled_mma(
      typename Mla_mma_atoms<typename Kernel_traits::Element>::ScoresFromRegisters{}));
  TiledMmaR tiled_mma_r;
  auto sQr = cute::local_tile(
      sQ,
      cute::Shape<cute::Int<Kernel_traits::kBlockM>, cute::Int<16 * kQueryRegisterTile<kFormat>>>{},
      cute::make_coord(cute::_0{}, cute::_0{}));
  auto tQr = tiled_mma_r.get_thread_slice(t).partition_fragment_A(sQr);
  using Pipeline = Key_tile_pipeline<Kernel_traits::kNThreads>;
  auto thr_mma_s = tiled_mma_s.get_thread_slice(t);
  const auto keys =
      stage_operands(thr_mma_s.partition_fragment_B(key_tile<Kernel_traits>(storage, 0)),
                     thr_mma_s.partition_fragment_B(key_tile<Kernel_traits>(storage, 1)));
  if (n_block_max <= n_block_min) return;
  // The first tile's barrier covers the query tile's copies too.
  Pipeline::consumer_wait(Pipeline::stage(n_block_max - 1));
  {
    auto copy_r = cute::make_tiled_copy_A(
        cute::Copy_Atom<cute::UniversalCopy<uint32_t>, typename Kernel_traits::Element>{},
        tiled_mma_r);
    auto thr_copy_r = copy_r.get_thread_slice(t);
    auto tQr_view = thr_copy_r.retile_D(tQr);
    if constexpr (kRegisterSlices > 0) {
      cute::copy(copy_r, thr_copy_r.partition_S(sQr), tQr_view);
      // The piece's epilogue stages its row statistics over the query tile:
      // none of this warpgroup's warps may write there before all have read.
      quill_platform::named_barrier_sync(Kernel_traits::kNThreadsPerWarpgroup, kQueryInRegisters);
    }
  }
  int masking_step = kMaskingSteps;
  for (int n_block = n_block_max - 1; n_block >= n_block_min; --n_block, --masking_step) {
    score_softmax_step<Kernel_traits, Is_causal, kRegisterSlices>(
        params, storage, tiled_mma_r, tiled_mma_s, tQr, tSrQ, keys, tiled_mma_o, tOrO, tOrP,
        softmax, scale_log2, causal, n_block, masking_step, seqlen_k, n_block_min, t);
  }
}

// Warpgroup 1 over the key blocks of a piece.
template <typename Kernel_traits, Kv_cache_format kFormat, bool kSparse, typename SharedStorage,
          typename TensorQ, typename TiledMmaO, typename TensorO, typename TensorP>
__device__ __forceinline__ void producer_value_role(const Quill_fwd_mla_params& params,
                                                    SharedStorage& storage, TensorQ& sQ,
                                                    TiledMmaO& tiled_mma_o, TensorO& tOrO,
                                                    TensorP& tOrP, int batch, int m_block, int head,
                                                    int seqlen_k, int n_block_min, int n_block_max,
                                                    int t) {
  using State = Producer_state<Kernel_traits, kFormat, kSparse>;
  State producer{State::Load::start(params, head),
                 params.block_table_ptr + batch * params.block_table_batch_stride,
                 {},
                 {}};
  rows_of_thread<Kernel_traits>(t, producer.rows);
  if (n_block_max <= n_block_min) return;
  producer_prologue<Kernel_traits>(params, storage, sQ, producer, batch, m_block, head, seqlen_k,
                                   n_block_min, n_block_max, t);
  for (int n_block = n_block_max - 1; n_block >= n_block_min; --n_block) {
    producer_value_step<Kernel_traits>(params, storage, tiled_mma_o, tOrO, tOrP, producer, n_block,
                                       seqlen_k, n_block_min, n_block_max, t);
  }
}

// The piece of sequence `batch` that covers key blocks [n_block_min,
// n_block_max): main loop in both roles, then the epilogue. kSparse: the
// sequence's rows are the cache slots of its index row (Sparse_key_rows).
template <typename Kernel_traits, bool Is_causal, Kv_cache_format kFormat, bool kSparse,
          typename SharedStorage>
__device__ __forceinline__ void compute_piece(const Quill_fwd_mla_params& params,
                                              SharedStorage& storage, int batch, int m_block,
                                              int head, int seqlen_k, int n_block_min,
                                              int n_block_max, int n_split_idx, bool whole,
                                              int warpgroup, int t) {
  using namespace cute;
  using Element = typename Kernel_traits::Element;
  constexpr int kBlockM = Kernel_traits::kBlockM;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  constexpr int kHalfV = Kernel_traits::kHeadDimV / 2;
  constexpr int kThreads = Kernel_traits::kNThreads;
  using TiledMmaO = decltype(make_tiled_mma(typename Mla_mma_atoms<Element>::Values{}));

  Tensor sQ =
      make_tensor(make_smem_ptr(storage.smem_q.data()), typename Kernel_traits::SmemLayoutQ{});
  TiledMmaO tiled_mma_o;
  auto thr_mma_o = tiled_mma_o.get_thread_slice(t);
  Tensor tOrO = partition_fragment_C(tiled_mma_o, Shape<Int<kBlockM>, Int<kHalfV>>{});
  clear(tOrO);
  // Probabilities as the register A operand: the score accumulator, rounded
  // to T value by value, is already in that fragment order.
  Tensor tOrP =
      make_tensor<Element>(partition_shape_A(tiled_mma_o, Shape<Int<kBlockM>, Int<kBlockN>>{}));
  static_assert(decltype(size(tOrP))::value == 32, "a 64x64 tile over 128 threads");

  Online_softmax softmax{{0.0f, 0.0f}, {0.0f, 0.0f}};
  // Each role runs a loop of its own over the key blocks: in one loop with a
  // role branch ptxas keeps both roles' state live across both and
  // serialises the MMAs.
  if (warpgroup == 0) {
    score_softmax_role<Kernel_traits, Is_causal, kFormat>(params, storage, sQ, tiled_mma_o, tOrO,
                                                          tOrP, softmax, batch, m_block, seqlen_k,
                                                          n_block_min, n_block_max, t);
  } else {
    producer_value_role<Kernel_traits, kFormat, kSparse>(params, storage, sQ, tiled_mma_o, tOrO,
                                                         tOrP, batch, m_block, head, seqlen_k,
                                                         n_block_min, n_block_max, t);
  }

  // Epilogue: both warpgroups take warpgroup 0's row statistics.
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
  const float lse_unit = whole ? 1.0f : partial_lse_unit(params.softmax_scale);
  float score_scale = params.softmax_scale;
  if constexpr (kFormat == Kv_cache_format::kFp8Flat) score_scale *= *params.k_scale_ptr;
  finish_rows(row_max, row_sum, lse_factors(score_scale, lse_unit), whole ? INFINITY : -INFINITY,
              inv, lse);
  if constexpr (kFormat == Kv_cache_format::kFp8Flat) {
    // The values are the codes: the cache's k_scale completes them.
    const float k_scale = *params.k_scale_ptr;
    inv[0] *= k_scale;
    inv[1] *= k_scale;
  }
  scale_rows(tOrO, inv);

  __syncthreads();
  Tensor sO =
      make_tensor(make_smem_ptr(storage.smem_o.data()), typename Kernel_traits::SmemLayoutO{});
  using Layout_o_accum = typename Tile_copies<Kernel_traits>::SmemLayoutOAccum;
  Tensor sOaccum = make_tensor(make_smem_ptr(storage.smem_o_accum.data()), Layout_o_accum{});
  if (whole) {
    auto smem_tiled_copy_o =
        make_tiled_copy_C(Copy_Atom<quill_platform::SM90_U32x4_STSM_N, Element>{}, tiled_mma_o);
    auto smem_thr_copy_o = smem_tiled_copy_o.get_thread_slice(t);
    Tensor rO = make_tensor_like<Element>(tOrO);
    CUTE_UNROLL
    for (int i = 0; i < size(tOrO); ++i) rO(i) = Element(tOrO(i));
    Tensor sO_half =
        local_tile(sO, Shape<Int<kBlockM>, Int<kHalfV>>{}, make_coord(_0{}, warpgroup));
    copy(smem_tiled_copy_o, smem_thr_copy_o.retile_S(rO), smem_thr_copy_o.partition_D(sO_half));
  } else {
    Tensor sO_half =
        local_tile(sOaccum, Shape<Int<kBlockM>, Int<kHalfV>>{}, make_coord(_0{}, warpgroup));
    copy(tOrO, thr_mma_o.partition_C(sO_half));
  }
  // The staging overlays the query tile, whose rows past the sequence's query
  // rows the next piece does not reload: its MMAs read what is left there
  // through the async proxy.
  quill_platform::fence_view_async_shared();
  __syncthreads();

  if (warpgroup != 0) return;
  const int valid_rows = params.seqlen_q - m_block * kBlockM;
  float* lse_out;
  if (whole) {
    Element* base = static_cast<Element*>(params.o_ptr) + batch * params.o_batch_stride +
                    int64_t(m_block) * kBlockM * params.o_row_stride + head * params.o_head_stride;
    Tensor gO = make_tensor(make_gmem_ptr(base),
                            make_shape(Int<kBlockM>{}, Int<Kernel_traits::kHeadDimV>{}),
                            make_stride(params.o_row_stride, _1{}));
    store_tile<typename Tile_copies<Kernel_traits>::Store>(sO, gO, valid_rows, t);
    lse_out = params.softmax_lse_ptr + (int64_t(batch) * params.num_heads + head) * params.seqlen_q;
  } else {
    const int64_t slot = params.num_splits_ptr[batch] + n_split_idx;
    const int64_t row0 = (slot * params.num_heads + head) * params.seqlen_q;
    float* base = params.o_accum_ptr + (row0 + int64_t(m_block) * kBlockM) * params.d_v;
    Tensor gOaccum = make_tensor(make_gmem_ptr(base), Layout_o_accum{});
    store_tile<typename Tile_copies<Kernel_traits>::Store_accum>(sOaccum, gOaccum, valid_rows, t);
    lse_out = params.softmax_lse_accum_ptr + row0;
  }
  // The thread that holds column 0 of its two rows writes their lse.
  if (t % 4 == 0) {
    CUTE_UNROLL
    for (int a = 0; a < 2; ++a) {
      const int row = Fragment_position::row(t, 2 * a);
      if (row < valid_rows) lse_out[m_block * kBlockM + row] = lse[a];
    }
  }
}

// The largest flat k_scale: every finite key, code x k_scale with |code| at
// most 448, stays a float32 value, and so does the output, the normalised
// average of the codes (448 at most, plus the rounding of the probabilities
// to T, under 2^-8 relative) times k_scale: 449.75 x 2^119 < FLT_MAX.
inline constexpr float kMaxKeyScale = 0x1p119f;

// A scale that would leave the folded softmax scale (score_scale_log2)
// outside the positive normal float32 range, or is not a positive number,
// stops the kernel, and so does one above kMaxKeyScale.
template <Kv_cache_format kFormat>
__device__ __forceinline__ void check_key_scale(const Quill_fwd_mla_params& params) {
  if constexpr (kFormat == Kv_cache_format::kFp8Flat) {
    const float k_scale = *params.k_scale_ptr;
    const float score_scale = params.softmax_scale * k_scale;
    const float scale_log2 = score_scale_log2<kFormat>(params);
    QUILL_DEVICE_CHECK_VALUE(k_scale > 0.0f && k_scale <= kMaxKeyScale && scale_log2 >= 0x1p-126f &&
                                 scale_log2 <= 0x1.fffffep127f && score_scale >= 0x1p-126f,
                             nullptr, 0, "k_scale", k_scale);
  }
}

template <typename Kernel_traits, bool Is_causal, Kv_cache_format kFormat, bool kSparse,
          typename SharedStorage>
__global__ void __launch_bounds__(256, 1)
    quill_fwd_splitkv_mla_kernel(const Quill_fwd_mla_params params) {
  constexpr int kBlockN = Kernel_traits::kBlockN;
  SharedStorage& storage = *quill_platform::dynamic_shared_memory<SharedStorage>();
  check_key_scale<kFormat>(params);
  const int m_block = blockIdx.x;
  const int head = blockIdx.y;
  Schedule_span span;
  if (!read_schedule_span(params, blockIdx.z, span)) return;

  // Uniform per warp, so that the role branches never split a warp.
  const int warpgroup = __shfl_sync(0xffffffffu, static_cast<int>(threadIdx.x) / 128, 0);
  const int t = threadIdx.x % 128;
  for (int batch = span.first_idx; batch <= span.last_idx; ++batch) {
    // Nobody refills shared memory that another thread still reads.
    if (batch > span.first_idx) __syncthreads();
    const Schedule_piece piece = read_schedule_piece<kBlockN>(params, span, batch);
    compute_piece<Kernel_traits, Is_causal, kFormat, kSparse>(
        params, storage, batch, m_block, head, piece.seqlen_k, piece.n_block_min, piece.n_block_max,
        piece.n_split_idx, piece.whole, warpgroup, t);
  }
}

}  // namespace quill
