// The split-KV MLA attention kernel. Each block takes one schedule partition
// for one 64-row query block and one head, and walks the pieces of the
// sequences in it (Piece). Warpgroup 0 computes scores and the online
// softmax and owns output columns 0..255 (attention/score_softmax_role.h);
// warpgroup 1 streams the key tiles (two pipeline stages,
// attention/pipeline.h; page indices read a block ahead of the copies) and
// owns columns 256..511 (attention/producer_value_role.h). A piece that
// covers its whole sequence is written to the output; any other piece to its
// work-buffer slot, for the combine kernel (attention/epilogue.h).
#pragma once

#include <cute/tensor.hpp>

#include "attention/epilogue.h"
#include "attention/mma.h"
#include "attention/piece.h"
#include "attention/producer_value_role.h"
#include "attention/score_softmax_role.h"
#include "attention/softmax.h"
#include "attention/traits.h"
#include "common/check.h"
#include "common/kv_cache_format.h"
#include "common/params.h"
#include "quill_platform/device.h"
#include "schedule/schedule_row.h"

namespace quill {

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

// The piece's main loop in both roles, then its epilogue.
template <typename Kernel_traits, bool Is_causal, Kv_cache_format kFormat, bool kSparse,
          typename SharedStorage>
__device__ __forceinline__ void compute_piece(const Quill_fwd_mla_params& params,
                                              SharedStorage& storage, const Piece& piece,
                                              int warpgroup, int t) {
  using namespace cute;
  using Element = typename Kernel_traits::Element;
  constexpr int kBlockM = Kernel_traits::kBlockM;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  constexpr int kHalfV = Kernel_traits::kHeadDimV / 2;
  using TiledMmaO = decltype(make_tiled_mma(typename Mla_mma_atoms<Element>::Values{}));

  Tensor sQ =
      make_tensor(make_smem_ptr(storage.smem_q.data()), typename Kernel_traits::SmemLayoutQ{});
  TiledMmaO tiled_mma_o;
  Tensor tOrO = partition_fragment_C(tiled_mma_o, Shape<Int<kBlockM>, Int<kHalfV>>{});
  clear(tOrO);
  // Probabilities as the register A operand: the score accumulator, rounded
  // to T value by value, is already in that fragment order.
  Tensor tOrP =
      make_tensor<Element>(partition_shape_A(tiled_mma_o, Shape<Int<kBlockM>, Int<kBlockN>>{}));
  static_assert(decltype(size(tOrP))::value == 32, "a 64x64 tile over 128 threads");
  Output_half<TiledMmaO, decltype(tOrO), decltype(tOrP)> out{tiled_mma_o, tOrO, tOrP};
  Online_softmax softmax{{0.0f, 0.0f}, {0.0f, 0.0f}};
  // Each role runs a loop of its own over the key blocks: in one loop with a
  // role branch ptxas keeps both roles' state live across both and
  // serialises the MMAs.
  if (warpgroup == 0) {
    const float scale_log2 = score_scale_log2<kFormat>(params);
    const Key_positions keys = key_positions<Is_causal>(params, piece.batch, piece.seqlen_k);
    run_score_softmax_role<Kernel_traits, Is_causal, kQueryRegisterSlices<kFormat>,
                           kQueryRegisterTile<kFormat>>(params, storage, piece, sQ, out, softmax,
                                                        scale_log2, keys, t);
  } else {
    run_producer_value_role<Kernel_traits, kFormat, kSparse>(params, storage, piece, sQ, out, t);
  }
  piece_epilogue<Kernel_traits, kFormat>(params, storage, piece, out, softmax, warpgroup, t);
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
    const Schedule_piece scheduled = read_schedule_piece<kBlockN>(params, span, batch);
    compute_piece<Kernel_traits, Is_causal, kFormat, kSparse>(
        params, storage, piece_of(scheduled, batch, m_block, head), warpgroup, t);
  }
}

}  // namespace quill
