// Warpgroup 1's role in the attention kernel: the query tile and the key
// tiles into shared memory (two pipeline stages, the pages of a tile read a
// block ahead of its copies), and its half of the value product (output
// columns 256..511) from the probabilities that warpgroup 0 hands over.
#pragma once

#include <cute/tensor.hpp>
#include <type_traits>

#include "attention/key_formats.h"
#include "attention/paged_rows.h"
#include "attention/piece.h"
#include "attention/pipeline.h"
#include "attention/probabilities.h"
#include "attention/sparse_rows.h"
#include "attention/stage_tiles.h"
#include "attention/tiles.h"
#include "common/kv_cache_format.h"
#include "common/params.h"
#include "quill_platform/async_copy.h"
#include "quill_platform/device.h"
#include "quill_platform/gmma.h"

namespace quill {

// Warpgroup 1's state across the key blocks of a piece: the storage-format
// policy of its loads (16-bit copies, or fp8 codes loaded into registers and
// converted into the tile), the rows of a key tile it moves, and the pages of
// those of the block it loads next (read a block ahead of the copies).
// kSparse: the sequence's rows are the cache slots of its index row
// (Sparse_key_rows).
template <typename Kernel_traits, Kv_cache_format kFormat, bool kSparse>
struct Producer_value_role {
  static constexpr int kRows = Kernel_traits::kBlockN / 16;
  using Load = Key_tile_load<Kernel_traits, kFormat>;
  using Key_rows = std::conditional_t<kSparse, Sparse_key_rows<kRows>, Paged_key_rows<kRows>>;
  Load key_load;
  const int* block_table;
  int rows[kRows];
  Key_rows next_rows;
};

// Warpgroup 1's state for a piece, before its first key block.
template <typename Kernel_traits, Kv_cache_format kFormat, bool kSparse>
__device__ __forceinline__ Producer_value_role<Kernel_traits, kFormat, kSparse> producer_value_role(
    const Quill_fwd_mla_params& params, const Piece& piece, int t) {
  using Role = Producer_value_role<Kernel_traits, kFormat, kSparse>;
  Role role{Role::Load::start(params, piece.head),
            params.block_table_ptr + piece.batch * params.block_table_batch_stride,
            {},
            {}};
  rows_of_thread<Kernel_traits>(t, role.rows);
  return role;
}

// Warpgroup 1 before the first key block: the query tile and the first key
// tile, the pages of the second read. A converting load is done when it
// returns, and its tile goes out at once; copies are published behind the
// second tile's (producer_value_step), so that both fly together.
template <typename Kernel_traits, typename SharedStorage, typename TensorQ, typename Role>
__device__ __forceinline__ void producer_prologue(
    const Quill_fwd_mla_params& params, SharedStorage& storage, TensorQ& sQ, Role& role,
    const Piece& piece, const Key_tile_state<Kernel_traits::kNThreads>& tiles, int t) {
  constexpr int kBlockN = Kernel_traits::kBlockN;
  using Key_rows = typename Role::Key_rows;
  const Key_rows last_rows = Key_rows::read(params, role.block_table, tiles.n_block, role.rows,
                                            piece.seqlen_k - tiles.n_block * kBlockN);
  load_query_tile<Kernel_traits>(params, sQ, piece.batch, piece.m_block, piece.head, t);
  auto sK = key_tile<Kernel_traits>(storage, tiles.stage());
  role.key_load.template load<true>(params, sK, last_rows, tiles.n_block, piece.seqlen_k, t);
  quill_platform::cp_async_fence();
  if constexpr (!Role::Load::kAsynchronous) tiles.template publish<0>();
  if (tiles.has_next()) {
    role.next_rows =
        Key_rows::read(params, role.block_table, tiles.n_block - 1, role.rows, kBlockN);
    role.key_load.prefetch(params, role.next_rows, tiles.n_block - 1, t);
  }
}

// Warpgroup 1's part of one key block: the load of the next key tile into
// the stage of the block before this one, once both value halves are done
// with it (the pages of the tile after it read); this block's
// probabilities; the next tile published (only now, when this block's
// probabilities are read, may warpgroup 0 write the next ones); its half of
// the value product.
template <typename Kernel_traits, typename SharedStorage, typename Role, typename Output>
__device__ __forceinline__ void producer_value_step(
    const Quill_fwd_mla_params& params, SharedStorage& storage, Role& role, Output& out,
    const Key_tile_state<Kernel_traits::kNThreads>& tiles, const Piece& piece, int t) {
  using namespace cute;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  constexpr int kThreads = Kernel_traits::kNThreads;
  using Key_rows = typename Role::Key_rows;
  auto thr_mma_o = out.tiled_mma_o.get_thread_slice(t);

  if (tiles.has_next()) {
    tiles.acquire_next();
    Tensor sK = key_tile<Kernel_traits>(storage, tiles.next_stage());
    role.key_load.template load<false>(params, sK, role.next_rows, tiles.n_block - 1,
                                       piece.seqlen_k, t);
    quill_platform::cp_async_fence();
    if (tiles.has_after_next()) {
      role.next_rows =
          Key_rows::read(params, role.block_table, tiles.n_block - 2, role.rows, kBlockN);
      role.key_load.prefetch(params, role.next_rows, tiles.n_block - 2, t);
    }
  }
  // The first tile's copies, behind the second's.
  if constexpr (Role::Load::kAsynchronous) tiles.publish_first_behind_next();

  Tensor tOrV =
      thr_mma_o.partition_fragment_B(value_half<Kernel_traits>(storage, tiles.stage(), 1));
  receive_parts<0, kThreads>(
      storage, out, tOrV, [&] { tiles.publish_next(); }, t);
  quill_platform::warpgroup_wait<0>();
  quill_platform::warpgroup_fence_operand(out.tOrO);
}

// Warpgroup 1 over the key blocks of a piece, into its output half `out`.
template <typename Kernel_traits, Kv_cache_format kFormat, bool kSparse, typename SharedStorage,
          typename TensorQ, typename Output>
__device__ __forceinline__ void run_producer_value_role(const Quill_fwd_mla_params& params,
                                                        SharedStorage& storage, const Piece& piece,
                                                        TensorQ& sQ, Output& out, int t) {
  using Tiles = Key_tile_state<Kernel_traits::kNThreads>;
  using Role = Producer_value_role<Kernel_traits, kFormat, kSparse>;
  Role role{Role::Load::start(params, piece.head),
            params.block_table_ptr + piece.batch * params.block_table_batch_stride,
            {},
            {}};
  rows_of_thread<Kernel_traits>(t, role.rows);
  if (piece.empty()) return;
  producer_prologue<Kernel_traits>(params, storage, sQ, role, piece,
                                   Tiles::first_block(piece.n_block_min, piece.n_block_max), t);
  // The loop counts the block index, and each block's state is made from it:
  // with the state itself as the loop's variable, ptxas schedules warpgroup
  // 1's key blocks up to 13 instructions shorter, but some of warpgroup 0's
  // longer and one more barrier into some of warpgroup 1's.
  for (int n_block = piece.n_block_max - 1; n_block >= piece.n_block_min; --n_block) {
    producer_value_step<Kernel_traits>(
        params, storage, role, out, Tiles{n_block, piece.n_block_min, piece.n_block_max}, piece, t);
  }
}

}  // namespace quill
