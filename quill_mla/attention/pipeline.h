// The hand-offs between the attention kernel's two warpgroups, as named
// pipelines rather than barrier ids and buffer parities spelled out at each
// use.
//
// Key tiles: two stages (the two key-tile buffers of the shared storage).
// Warpgroup 1 produces them and reads them for its half of the value product;
// warpgroup 0 reads them for the scores and its half of the values. Each stage
// has a `full` barrier (the producer's tile has landed and is fenced for the
// async proxy) and an `empty` one (warpgroup 0's MMAs on the tile are done:
// the producer, whose own value MMA on it is done too, may refill it). A named
// barrier has no phase to track: each arrival pairs with the next wait on the
// same id, which the order of the loops makes the matching one (a stage is
// refilled only after its empty barrier, at which its consumer arrives only
// after it has passed the stage's full barrier). The roles reach the stages
// through the Key_tile_state of each key block.
//
// Probabilities: one stage in kProbabilityParts parts, warpgroup 0 to
// warpgroup 1, the probabilities of consecutive 16-key slices of one key
// block (with the row factors in the first), so that a part's value MMAs
// run while warpgroup 0 exponentiates the next. Warpgroup 0 writes the next
// block's only after it has passed the next tile's full barrier, which
// warpgroup 1 arrives at only after it has read every part of this block's
// (Probability_handoff's comment).
#pragma once

#include "quill_platform/async_copy.h"
#include "quill_platform/barriers.h"
#include "quill_platform/fences.h"

namespace quill {

// Hardware barrier ids; 0 is the block-wide one.
enum Mla_barrier : int {
  kProbabilitiesReady = 1,  // + part (kProbabilityParts of them)
  kRowStatisticsReady = 5,
  kTileFull = 6,   // + stage
  kTileEmpty = 8,  // + stage
  kQueryInRegisters = 10,
};

template <int kThreads>
struct Key_tile_pipeline {
  static constexpr int kStages = 2;

  // The stage (buffer) that holds key block n_block (never negative):
  // consecutive blocks of a piece alternate. Unsigned, so that the modulo is
  // a mask and not the signed remainder's four dependent instructions at the
  // head of every block.
  __device__ __forceinline__ static int stage(int n_block) {
    return static_cast<int>(static_cast<unsigned>(n_block) % kStages);
  }

  // Producer: waits until the consumers are done with the stage's tile.
  __device__ __forceinline__ static void producer_acquire(int stage) {
    quill_platform::named_barrier_sync(kThreads, kTileEmpty + stage);
  }

  // Producer: the stage's tile, the oldest of its copy groups but
  // kYoungerGroups, has landed; fenced for the MMAs' async-proxy reads and
  // published. Stores of a converting load are complete in program order, and
  // the fence covers them too.
  template <int kYoungerGroups>
  __device__ __forceinline__ static void producer_commit(int stage) {
    quill_platform::cp_async_wait<kYoungerGroups>();
    quill_platform::fence_view_async_shared();
    quill_platform::named_barrier_arrive(kThreads, kTileFull + stage);
  }

  // Consumer: waits for the stage's tile.
  __device__ __forceinline__ static void consumer_wait(int stage) {
    quill_platform::named_barrier_sync(kThreads, kTileFull + stage);
  }

  // Consumer: its MMAs on the stage's tile have completed (waited for).
  __device__ __forceinline__ static void consumer_release(int stage) {
    quill_platform::named_barrier_arrive(kThreads, kTileEmpty + stage);
  }
};

// Where a role is in the key blocks of a piece, and what each block asks of
// the key-tile pipeline: its stage, which tiles follow it, and every wait,
// release, acquire and publish of the roles' loops, each under the condition
// that says when the block has one. Both roles walk the blocks from the last
// (n_block_max - 1) down to n_block_min, and make each block's state from
// its index and the piece's bounds (first_block for the first). The stage
// and the conditions follow from the block index (an instruction each),
// rather than from counters carried across the loops' back edges beside it.
template <int kThreads>
struct Key_tile_state {
  using Pipeline = Key_tile_pipeline<kThreads>;
  static constexpr int kStages = Pipeline::kStages;

  int n_block;  // the block of this step
  int n_block_min;
  int n_block_max;

  // At the piece's first block, its last (the piece has one).
  __device__ __forceinline__ static Key_tile_state first_block(int n_block_min, int n_block_max) {
    return {n_block_max - 1, n_block_min, n_block_max};
  }

  __device__ __forceinline__ int stage() const { return Pipeline::stage(n_block); }
  // The stage of the next block (n_block - 1), which its tile fills.
  __device__ __forceinline__ int next_stage() const { return Pipeline::stage(n_block - 1); }
  // How often this block's stage was filled before it in the piece, mod 2:
  // the parity that a barrier counting its phases (a transaction barrier)
  // waits for, from a phase of 0 at the piece's start. The named barriers
  // have none.
  __device__ __forceinline__ int phase() const {
    return static_cast<int>(static_cast<unsigned>(n_block_max - 1 - n_block) / kStages % 2);
  }
  __device__ __forceinline__ bool first() const { return n_block + 1 == n_block_max; }
  // Whether the piece has a next block, and one after it.
  __device__ __forceinline__ bool has_next() const { return n_block - 1 >= n_block_min; }
  __device__ __forceinline__ bool has_after_next() const { return n_block - 2 >= n_block_min; }

  // Consumer: this block's tile.
  __device__ __forceinline__ void wait() const { Pipeline::consumer_wait(stage()); }
  // Consumer: the next block's tile, if any.
  __device__ __forceinline__ void wait_next() const {
    if (has_next()) Pipeline::consumer_wait(next_stage());
  }
  // Consumer: this block's stage back to the producer, which refills it with
  // the tile two blocks on, if the piece has that block.
  __device__ __forceinline__ void release() const {
    if (has_after_next()) Pipeline::consumer_release(stage());
  }

  // Producer: the stage that the next tile fills, once its consumers are
  // done with the block before this one. The first block's next tile goes
  // into a stage no block has used.
  __device__ __forceinline__ void acquire_next() const {
    if (n_block + 1 < n_block_max) Pipeline::producer_acquire(Pipeline::stage(n_block + 1));
  }
  // Producer: this block's tile, landed but for kYoungerGroups copy groups
  // issued after it.
  template <int kYoungerGroups>
  __device__ __forceinline__ void publish() const {
    Pipeline::template producer_commit<kYoungerGroups>(stage());
  }
  // Producer, first block only: its tile's copies, published behind those
  // of the next tile, if any, so that both fly together.
  __device__ __forceinline__ void publish_first_behind_next() const {
    if (first()) {
      if (has_next()) {
        publish<1>();
      } else {
        publish<0>();
      }
    }
  }
  // Producer: the next block's tile, if any.
  __device__ __forceinline__ void publish_next() const {
    if (has_next()) Pipeline::template producer_commit<0>(next_stage());
  }
};

// The probabilities of one key block from warpgroup 0 to warpgroup 1, through
// one shared buffer, in kProbabilityParts parts of the block's keys. Reuse is
// safe without a second barrier: warpgroup 1 reads every part of a block's
// probabilities before it publishes the next key tile
// (Key_tile_pipeline::producer_commit), and warpgroup 0 writes the next
// block's only after it has waited for that tile.
// Four parts of 16 keys, one k slice of the value MMA each: the first
// hand-off follows the block's maxima and a quarter of its exponentials.
inline constexpr int kProbabilityParts = 4;

template <int kThreads>
struct Probability_handoff {
  template <int kPart>
  __device__ __forceinline__ static void publish() {
    static_assert(kPart < kProbabilityParts);
    quill_platform::named_barrier_arrive(kThreads, kProbabilitiesReady + kPart);
  }
  template <int kPart>
  __device__ __forceinline__ static void receive() {
    static_assert(kPart < kProbabilityParts);
    quill_platform::named_barrier_sync(kThreads, kProbabilitiesReady + kPart);
  }
};

}  // namespace quill
