// Storage-format policy of the producer's key-tile load: how a key row is
// stored in the cache, and how it becomes the 16-bit swizzled key tile that
// the score and value MMAs read. The row-address policy (Paged_key_rows)
// says where each row starts; the score, softmax, value and combine stages
// see the same tile whatever the format.
//
// - 16-bit rows (the query's type): 16-byte asynchronous copies, rows past
//   the sequence landed as zeros (load_key_tile).
// - Flat fp8: 576 e4m3 codes per row. The tile holds the codes themselves
//   (exact in fp16 and bf16); the one k_scale of the cache is a common factor
//   of every score and every value, applied by the kernel to the softmax
//   scale and the output instead.
// - Grouped fp8: 512 e4m3 latent codes, four float32 scales (one per 128
//   channels) and 64 bf16 rotary channels per 656-byte row. The tile holds
//   code x scale rounded to bf16; the rotary slab is copied as it is.
//
// The fp8 rows are read into registers (8 codes per 16-byte tile chunk, with
// the thread and chunk partition of the 16-bit copies), converted and stored
// into the tile with shared-space 16-byte stores, two rows at a time (next to
// the producer's 128 value accumulators a whole tile's codes would not fit
// the register file). The producer loads a tile a block ahead of its use,
// while warpgroup 0 computes a block's scores and softmax: the conversion
// delays the consumers only when the producer's whole step outlasts a block. No shared staging of
// the bytes: the shared port is the tightest resource of a key block.
#pragma once

#include <cutlass/numeric_types.h>

#include <cstdint>
#include <cute/tensor.hpp>
#include <type_traits>

#include "attention/tiles.h"
#include "common/kv_cache_format.h"
#include "common/params.h"
#include "quill_platform/async_copy.h"
#include "quill_platform/device.h"
#include "quill_platform/e4m3_decode.h"
#include "quill_platform/prefetch.h"
#include "quill_platform/shared_copy.h"

namespace quill {

// Eight e4m3 codes (bytes of `codes`, lowest first) to eight 16-bit values
// in the tile's element type, each times `scale` when kScaled (in float32,
// rounded once to the element type). An fp16 tile takes the same float32
// round trip (exact) as a bf16 one rather than the converted halves as they
// come: the shorter code lets ptxas run more loads ahead and spill beside
// the producer's accumulators.
template <typename Element, bool kScaled>
__device__ __forceinline__ uint4 decode_e4m3x8(uint2 codes, float scale) {
  uint32_t pairs[4];
  quill_platform::e4m3x4_to_f16x2x2(codes.x, reinterpret_cast<uint32_t(&)[2]>(pairs[0]));
  quill_platform::e4m3x4_to_f16x2x2(codes.y, reinterpret_cast<uint32_t(&)[2]>(pairs[2]));
  uint32_t out[4];
  CUTE_UNROLL
  for (int i = 0; i < 4; ++i) {
    const uint32_t halves = pairs[i];
    float lo = float(cutlass::half_t::bitcast(static_cast<uint16_t>(halves & 0xFFFFu)));
    float hi = float(cutlass::half_t::bitcast(static_cast<uint16_t>(halves >> 16)));
    if constexpr (kScaled) {
      lo *= scale;
      hi *= scale;
    }
    out[i] = uint32_t(Element(lo).raw()) | (uint32_t(Element(hi).raw()) << 16);
  }
  return make_uint4(out[0], out[1], out[2], out[3]);
}

template <typename Kernel_traits, Kv_cache_format kFormat>
struct Key_tile_load;

// 16-bit rows: the copies land by themselves at the producer's wait.
template <typename Kernel_traits>
struct Key_tile_load<Kernel_traits, Kv_cache_format::k16Bit> {
  using Element = typename Kernel_traits::Element;
  // The copies land on their own: the producer may publish the tile later.
  static constexpr bool kAsynchronous = true;
  const Element* k_head;

  __device__ __forceinline__ static Key_tile_load start(const Quill_fwd_mla_params& params,
                                                        int head) {
    return {key_head_base<Kernel_traits>(params, head)};
  }

  template <bool kZeroTail, typename SmemTensor, typename Rows>
  __device__ __forceinline__ void load(const Quill_fwd_mla_params& params, SmemTensor& sK,
                                       const Rows& rows, int n_block, int seqlen_k, int thread) {
    load_key_tile<Kernel_traits, kZeroTail>(params, sK, k_head, rows, n_block, seqlen_k, thread);
  }

  // The copies are asynchronous already.
  template <typename Rows>
  __device__ __forceinline__ void prefetch(const Quill_fwd_mla_params&, const Rows&, int, int) {}
};

// fp8 rows: codes (and group scales) through registers.
template <typename Kernel_traits, Kv_cache_format kFormat>
struct Key_tile_load {
  static_assert(kFormat == Kv_cache_format::kFp8Flat || kFormat == Kv_cache_format::kFp8Grouped);
  static constexpr bool kGrouped = kFormat == Kv_cache_format::kFp8Grouped;
  using Element = typename Kernel_traits::Element;
  static_assert(!kGrouped || std::is_same_v<Element, cutlass::bfloat16_t>,
                "the grouped layout's rotary channels are bf16: a bf16 query");
  using Copies = Tile_copies<Kernel_traits>;
  // The tile is written by the load itself (the rotary copies of the grouped
  // layout aside, which the producer's wait covers).
  static constexpr bool kAsynchronous = false;
  static constexpr int kRows = Kernel_traits::kBlockN / 16;  // rows of a thread
  // Rows whose loads are in flight together: more hide more latency and hold
  // more registers beside the producer's 128 value accumulators. Issuing
  // the next row's loads ahead of a row's conversion (two rows' codes live,
  // as here, but loads that ptxas then hoists further) spills in both fp8
  // instances at 255 registers.
  static constexpr int kBatchRows = 2;
  static constexpr int kSlabs = Kernel_traits::kHeadDim / 64;
  // Slabs of e4m3 codes: all of them flat, the latent ones grouped (the
  // rotary slab is bf16 there).
  static constexpr int kCodeSlabs = kGrouped ? kFp8GroupedLatentChannels / 64 : kSlabs;
  static_assert(kGrouped ? kFp8GroupedRowBytes == kFp8GroupedRopeOffset + 2 * 64 &&
                               kCodeSlabs + 1 == kSlabs && kFp8GroupedRopeChannels == 64
                         : kFp8FlatRowBytes == Kernel_traits::kHeadDim,
                "the row layouts of common/kv_cache_format.h");

  const uint8_t* k_head;

  __device__ __forceinline__ static Key_tile_load start(const Quill_fwd_mla_params& params,
                                                        int head) {
    return {static_cast<const uint8_t*>(params.k_ptr) +
            (head / params.head_ratio) * params.k_head_stride};
  }

  // The thread's copy partition over a tile (coordinates: row, channel).
  __device__ __forceinline__ static auto coordinates(int thread) {
    auto thr_copy = typename Copies::Load{}.get_thread_slice(thread);
    return thr_copy.partition_S(cute::make_identity_tensor(cute::make_shape(
        cute::Int<Kernel_traits::kBlockN>{}, cute::Int<Kernel_traits::kHeadDim>{})));
  }

  // Asks L2 for the rows of key block n_block (every row inside the
  // sequence: a block before the last), a block before they are loaded: the
  // loads into registers wait for their data, and from L2 they wait a
  // fraction of an HBM round trip. A row's eight threads take one point each,
  // 128 bytes apart from its start and its last byte, so every line the row
  // touches gets one.
  template <typename Rows>
  __device__ __forceinline__ void prefetch(const Quill_fwd_mla_params& params, const Rows& rows,
                                           int n_block, int thread) {
    auto coords = coordinates(thread);
    constexpr int kRowBytes = kGrouped ? kFp8GroupedRowBytes : kFp8FlatRowBytes;
    static_assert(kRowBytes <= 7 * 128 + 1, "eight points per row");
    // The thread's place among its row's eight: its chunk of slab 0.
    const int point = cute::get<1>(coords(0, 0, 0)) / 8;
    const int byte = point * 128 < kRowBytes ? point * 128 : kRowBytes - 1;
    CUTE_UNROLL
    for (int m = 0; m < kRows; ++m) {
      const int row = cute::get<0>(coords(0, m, 0));
      quill_platform::prefetch_l2(k_head + rows.offset(params, n_block, m, row) + byte);
    }
  }

  // Key block n_block into the tile, kBatchRows rows at a time: their codes
  // (and scales) into registers, converted and stored; rows past the
  // sequence (kZeroTail) read nothing and are zeros. The grouped rotary slab
  // goes straight to the tile with the 16-bit copies.
  template <bool kZeroTail, typename SmemTensor, typename Rows>
  __device__ __forceinline__ void load(const Quill_fwd_mla_params& params, SmemTensor& sK,
                                       const Rows& rows, int n_block, int seqlen_k, int thread) {
    auto thr_copy = typename Copies::Load{}.get_thread_slice(thread);
    auto dst = with_one_swizzled_address(thr_copy.partition_D(sK));
    auto coords = coordinates(thread);
    const int valid_rows = seqlen_k - n_block * Kernel_traits::kBlockN;
    if constexpr (kGrouped) load_rope<kZeroTail>(params, sK, rows, n_block, valid_rows, thread);
    CUTE_UNROLL
    for (int batch = 0; batch < kRows; batch += kBatchRows) {
      uint2 codes[kBatchRows][kCodeSlabs];
      float scales[kBatchRows][kFp8Groups];
      CUTE_UNROLL
      for (int b = 0; b < kBatchRows; ++b)
        load_row<kZeroTail>(params, rows, n_block, valid_rows, coords, batch + b, codes[b],
                            scales[b]);
      CUTE_UNROLL
      for (int b = 0; b < kBatchRows; ++b)
        store_row<kZeroTail>(dst, valid_rows, coords, batch + b, codes[b], scales[b]);
    }
  }

  template <bool kZeroTail, typename Rows, typename Coords>
  __device__ __forceinline__ void load_row(const Quill_fwd_mla_params& params, const Rows& rows,
                                           int n_block, int valid_rows, const Coords& coords, int m,
                                           uint2 (&codes)[kCodeSlabs],
                                           float (&scales)[kFp8Groups]) {
    const int row = cute::get<0>(coords(0, m, 0));
    if (!kZeroTail || row < valid_rows) {
      const uint8_t* base = k_head + rows.offset(params, n_block, m, row);
      CUTE_UNROLL
      for (int k = 0; k < kCodeSlabs; ++k) {
        codes[k] = *reinterpret_cast<const uint2*>(base + cute::get<1>(coords(0, m, k)));
      }
      if constexpr (kGrouped) {
        const float4 s = *reinterpret_cast<const float4*>(base + kFp8GroupedScalesOffset);
        scales[0] = s.x;
        scales[1] = s.y;
        scales[2] = s.z;
        scales[3] = s.w;
      }
    }
  }

  template <bool kZeroTail, typename Dst, typename Coords>
  __device__ __forceinline__ void store_row(Dst& dst, int valid_rows, const Coords& coords, int m,
                                            const uint2 (&codes)[kCodeSlabs],
                                            const float (&scales)[kFp8Groups]) {
    const bool valid = !kZeroTail || cute::get<0>(coords(0, m, 0)) < valid_rows;
    CUTE_UNROLL
    for (int k = 0; k < kCodeSlabs; ++k) {
      uint4 values = make_uint4(0, 0, 0, 0);
      if (valid) {
        if constexpr (kGrouped) {
          const int group = cute::get<1>(coords(0, m, k)) / kFp8GroupSize;
          values = decode_e4m3x8<Element, true>(codes[k], scales[group]);
        } else {
          values = decode_e4m3x8<Element, false>(codes[k], 1.0f);
        }
      }
      quill_platform::store_shared_16(&dst(0, m, k), values);
    }
  }

  // The rotary slab: 64 bf16 channels per row at byte kFp8GroupedRopeOffset,
  // copied into the tile's last slab as the 16-bit format copies its rows.
  template <bool kZeroTail, typename SmemTensor, typename Rows>
  __device__ __forceinline__ void load_rope(const Quill_fwd_mla_params& params, SmemTensor& sK,
                                            const Rows& rows, int n_block, int valid_rows,
                                            int thread) {
    std::conditional_t<kZeroTail, typename Copies::Load_zfill, typename Copies::Load> tiled_copy;
    auto thr_copy = tiled_copy.get_thread_slice(thread);
    auto sRope = cute::local_tile(sK, cute::Shape<cute::Int<Kernel_traits::kBlockN>, cute::_64>{},
                                  cute::make_coord(cute::_0{}, cute::Int<kSlabs - 1>{}));
    const auto* rope = reinterpret_cast<const Element*>(k_head + kFp8GroupedRopeOffset);
    auto gRope =
        cute::make_tensor(cute::make_gmem_ptr(rope),
                          cute::make_shape(cute::Int<Kernel_traits::kBlockN>{}, cute::_64{}),
                          cute::make_stride(cute::_0{}, cute::_1{}));
    auto src = thr_copy.partition_S(gRope);
    auto dst = with_one_swizzled_address(thr_copy.partition_D(sRope));
    auto coords = thr_copy.partition_S(cute::make_identity_tensor(cute::shape(gRope)));
    CUTE_UNROLL
    for (int m = 0; m < cute::size<1>(src); ++m) {
      const int row = cute::get<0>(coords(0, m, 0));
      // Byte offsets of a 1-byte cache: half as many bf16 elements.
      const int64_t offset = rows.offset(params, n_block, m, row) / 2;
      auto src_row =
          cute::make_tensor(src(cute::_, m, 0).data() + offset, src(cute::_, m, 0).layout());
      if constexpr (kZeroTail) {
        cute::copy(tiled_copy.with(row < valid_rows), src_row, dst(cute::_, m, 0));
      } else {
        cute::copy(tiled_copy, src_row, dst(cute::_, m, 0));
      }
    }
  }
};

}  // namespace quill
