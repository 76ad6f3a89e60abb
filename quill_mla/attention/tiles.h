// Tile movement of the attention kernel: the query tile and the paged key
// tiles into shared memory (16-byte asynchronous copies by the producer
// warpgroup, 8 threads per 128-byte row segment), the zeroing of key rows
// past the end of a sequence (the copies' zero-fill form), and the copy-out
// of a finished, staged tile to the output or to a work-buffer slot (threads
// 0 to 127, 16-byte stores).
#pragma once

#include <cute/tensor.hpp>
#include <type_traits>

#include "common/params.h"
#include "quill_platform/async_copy.h"
#include "quill_platform/device.h"
#include "quill_platform/shared_copy.h"

namespace quill {

template <typename Kernel_traits>
struct Tile_copies {
  using Element = typename Kernel_traits::Element;
  // 16 rows x 8 threads, each thread one 16-byte chunk: thread t covers rows
  // t/8 + 16g and chunk t%8 of every 64-column slab.
  using Load = decltype(cute::make_tiled_copy(
      cute::Copy_Atom<quill_platform::Cp_async_16, Element>{},
      cute::Layout<cute::Shape<cute::_16, cute::_8>, cute::Stride<cute::_8, cute::_1>>{},
      cute::Layout<cute::Shape<cute::_1, cute::_8>>{}));
  // The same copies in the zero-fill form: a false predicate lands 16 zero
  // bytes and reads nothing.
  using Load_zfill = decltype(cute::make_tiled_copy(
      cute::Copy_Atom<quill_platform::Cp_async_16_zfill, Element>{},
      cute::Layout<cute::Shape<cute::_16, cute::_8>, cute::Stride<cute::_8, cute::_1>>{},
      cute::Layout<cute::Shape<cute::_1, cute::_8>>{}));
  using Store = decltype(cute::make_tiled_copy(
      cute::Copy_Atom<quill_platform::Shared_load_16, Element>{},
      cute::Layout<cute::Shape<cute::_16, cute::_8>, cute::Stride<cute::_8, cute::_1>>{},
      cute::Layout<cute::Shape<cute::_1, cute::_8>>{}));
  // Float32 rows of a partial piece: thread t covers rows t/16 + 8g and
  // columns 64s + 4(t%16) .. + 3.
  using Store_accum = decltype(cute::make_tiled_copy(
      cute::Copy_Atom<quill_platform::Shared_load_16, float>{},
      cute::Layout<cute::Shape<cute::_8, cute::_16>, cute::Stride<cute::_16, cute::_1>>{},
      cute::Layout<cute::Shape<cute::_1, cute::_4>>{}));
  // Row-major float32 staging of a partial piece.
  using SmemLayoutOAccum = cute::Layout<
      cute::Shape<cute::Int<Kernel_traits::kBlockM>, cute::Int<Kernel_traits::kHeadDimV>>,
      cute::Stride<cute::Int<Kernel_traits::kHeadDimV>, cute::_1>>;
};

// The elements of one thread in a tile of 128-byte-swizzled slabs, as a
// plain shared-memory tensor. The swizzle permutes the 16-byte chunks of a
// row by the row index mod 8 (address bits 7-9 into bits 4-6), and a thread's
// chunks lie whole 1024-byte periods apart (rows t/8 + 16g of every slab), so
// they sit at the same distances from its first chunk as without the swizzle:
// one swizzled address per tile instead of one per chunk.
template <typename Layout_, int kChunk, int kPeriod>
CUTE_HOST_DEVICE constexpr bool within_chunks_of_whole_periods() {
  for (int i = 0; i < cute::size(Layout_{}); ++i) {
    if (Layout_{}(i) % kPeriod >= kChunk) return false;
  }
  return true;
}

template <typename Iterator>
struct is_swizzled : std::false_type {};
template <typename Swizzle, typename Iterator>
struct is_swizzled<cute::swizzle_ptr<Swizzle, Iterator>> : std::true_type {};

// A partition of an unswizzled tile is returned as it is.
template <typename SmemPartition>
__device__ __forceinline__ auto with_one_swizzled_address(SmemPartition&& part) {
  using Layout_ = std::decay_t<decltype(part.layout())>;
  if constexpr (is_swizzled<std::decay_t<decltype(part.data())>>::value) {
    using Element = std::remove_reference_t<decltype(part(0))>;
    static_assert(cute::is_static<Layout_>::value, "a static per-thread layout");
    static_assert(
        within_chunks_of_whole_periods<Layout_, 16 / sizeof(Element), 1024 / sizeof(Element)>(),
        "a thread's chunks must lie whole swizzle periods apart");
    return cute::make_tensor(cute::make_smem_ptr(&part(0)), Layout_{});
  } else {
    return part;
  }
}

// Copies rows [0, valid_rows) of a 64-row global tile into a shared tile with
// 16-byte asynchronous copies; with `kZeroTail`, rows from valid_rows on are
// set to zero instead, by the copies' zero-fill form (so that they never feed
// stale data into a product, and land with the copied rows at the wait).
template <typename Kernel_traits, bool kZeroTail, typename GmemTensor, typename SmemTensor>
__device__ __forceinline__ void load_tile(const GmemTensor& gmem, SmemTensor& smem, int valid_rows,
                                          int thread) {
  using Copies = Tile_copies<Kernel_traits>;
  std::conditional_t<kZeroTail, typename Copies::Load_zfill, typename Copies::Load> tiled_copy;
  auto thr_copy = tiled_copy.get_thread_slice(thread);
  auto src = thr_copy.partition_S(gmem);
  auto dst = with_one_swizzled_address(thr_copy.partition_D(smem));
  auto coords =
      thr_copy.partition_S(cute::make_identity_tensor(cute::product_each(cute::shape(smem))));
  CUTE_UNROLL
  for (int m = 0; m < cute::size<1>(src); ++m) {
    const bool valid = cute::get<0>(coords(0, m, 0)) < valid_rows;
    CUTE_UNROLL
    for (int k = 0; k < cute::size<2>(src); ++k) {
      if constexpr (kZeroTail) {
        cute::copy(tiled_copy.with(valid), src(cute::_, m, k), dst(cute::_, m, k));
      } else if (valid) {
        cute::copy(tiled_copy, src(cute::_, m, k), dst(cute::_, m, k));
      }
    }
  }
}

// The query tile of (sequence, query block, head): folded rows past seqlen_q
// are not loaded; their results are never stored.
template <typename Kernel_traits, typename SmemTensor>
__device__ __forceinline__ void load_query_tile(const Quill_fwd_mla_params& params, SmemTensor& sQ,
                                                int batch, int m_block, int head, int thread) {
  using Element = typename Kernel_traits::Element;
  constexpr int kBlockM = Kernel_traits::kBlockM;
  const Element* base = static_cast<const Element*>(params.q_ptr) + batch * params.q_batch_stride +
                        int64_t(m_block) * kBlockM * params.q_row_stride +
                        head * params.q_head_stride;
  auto gQ = cute::make_tensor(
      cute::make_gmem_ptr(base),
      cute::make_shape(cute::Int<kBlockM>{}, cute::Int<Kernel_traits::kHeadDim>{}),
      cute::make_stride(params.q_row_stride, cute::_1{}));
  load_tile<Kernel_traits, false>(gQ, sQ, params.seqlen_q - m_block * kBlockM, thread);
}

// The key cache of the key head that query head `head` reads; constant for
// a launch, so formed once rather than per key tile.
template <typename Kernel_traits>
__device__ __forceinline__ const typename Kernel_traits::Element* key_head_base(
    const Quill_fwd_mla_params& params, int head) {
  using Element = typename Kernel_traits::Element;
  return static_cast<const Element*>(params.k_ptr) +
         (head / params.head_ratio) * params.k_head_stride;
}

// The rows of a 64-row tile that `thread` moves with Tile_copies' Load: the
// row of each of its copies' m index, from the copy's own partition.
template <typename Kernel_traits>
__device__ __forceinline__ void rows_of_thread(int thread,
                                               int (&rows)[Kernel_traits::kBlockN / 16]) {
  using Copies = Tile_copies<Kernel_traits>;
  auto thr_copy = typename Copies::Load{}.get_thread_slice(thread);
  auto coords = thr_copy.partition_S(cute::make_identity_tensor(
      cute::make_shape(cute::Int<Kernel_traits::kBlockN>{}, cute::Int<Kernel_traits::kHeadDim>{})));
  static_assert(cute::size<1>(decltype(coords){}) == Kernel_traits::kBlockN / 16);
  CUTE_UNROLL
  for (int m = 0; m < Kernel_traits::kBlockN / 16; ++m) rows[m] = cute::get<0>(coords(0, m, 0));
}

// Key block `n_block` of a sequence, 16-bit elements, from the key head at
// `k_head` (key_head_base): row m of the thread at rows.offset(...) past it
// (the row-address policy), the columns from the copy's partition. With
// `kZeroTail`, rows past the sequence land as zeros and read nothing.
template <typename Kernel_traits, bool kZeroTail, typename SmemTensor, typename Rows>
__device__ __forceinline__ void load_key_tile(const Quill_fwd_mla_params& params, SmemTensor& sK,
                                              const typename Kernel_traits::Element* k_head,
                                              const Rows& rows, int n_block, int seqlen_k,
                                              int thread) {
  using Copies = Tile_copies<Kernel_traits>;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  std::conditional_t<kZeroTail, typename Copies::Load_zfill, typename Copies::Load> tiled_copy;
  auto thr_copy = tiled_copy.get_thread_slice(thread);
  // Every row at the head's base (row stride 0): the partition gives the
  // columns, the policy each row's own start.
  auto gK = cute::make_tensor(
      cute::make_gmem_ptr(k_head),
      cute::make_shape(cute::Int<kBlockN>{}, cute::Int<Kernel_traits::kHeadDim>{}),
      cute::make_stride(cute::_0{}, cute::_1{}));
  auto src = thr_copy.partition_S(gK);
  auto dst = with_one_swizzled_address(thr_copy.partition_D(sK));
  auto coords = thr_copy.partition_S(cute::make_identity_tensor(cute::shape(gK)));
  const int valid_rows = seqlen_k - n_block * kBlockN;
  CUTE_UNROLL
  for (int m = 0; m < cute::size<1>(src); ++m) {
    const int row = cute::get<0>(coords(0, m, 0));
    const bool valid = !kZeroTail || row < valid_rows;
    const int64_t offset = rows.offset(params, n_block, m, row);
    CUTE_UNROLL
    for (int k = 0; k < cute::size<2>(src); ++k) {
      auto src_row =
          cute::make_tensor(src(cute::_, m, k).data() + offset, src(cute::_, m, k).layout());
      if constexpr (kZeroTail) {
        cute::copy(tiled_copy.with(valid), src_row, dst(cute::_, m, k));
      } else {
        cute::copy(tiled_copy, src_row, dst(cute::_, m, k));
      }
    }
  }
}

// Copies rows [0, valid_rows) of a staged tile to global memory.
template <typename TiledCopy, typename SmemTensor, typename GmemTensor>
__device__ __forceinline__ void store_tile(const SmemTensor& smem, GmemTensor& gmem, int valid_rows,
                                           int thread) {
  TiledCopy tiled_copy;
  auto thr_copy = tiled_copy.get_thread_slice(thread);
  auto src = with_one_swizzled_address(thr_copy.partition_S(smem));
  auto dst = thr_copy.partition_D(gmem);
  auto coords = thr_copy.partition_D(cute::make_identity_tensor(cute::shape(gmem)));
  CUTE_UNROLL
  for (int m = 0; m < cute::size<1>(src); ++m) {
    if (cute::get<0>(coords(0, m, 0)) >= valid_rows) continue;
    CUTE_UNROLL
    for (int k = 0; k < cute::size<2>(src); ++k) {
      cute::copy(tiled_copy, src(cute::_, m, k), dst(cute::_, m, k));
    }
  }
}

}  // namespace quill
