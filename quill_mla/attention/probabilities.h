// A key block's probabilities from warpgroup 0 to warpgroup 1, part by part
// (Probability_handoff), with each warpgroup's value MMAs on a part's keys
// issued behind it, so that they run while the next part is exponentiated
// or received.
#pragma once

#include <cstdint>
#include <cute/tensor.hpp>

#include "attention/mma.h"
#include "attention/pipeline.h"
#include "attention/softmax.h"
#include "quill_platform/device.h"
#include "quill_platform/device_math.h"

namespace quill {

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
// followed by its value MMAs on the part's keys (tOrV, its half of the
// block's value columns) into its output half, so that they run while the
// next part is exponentiated. The row factors go out with the first part,
// after which the output half is rescaled when a row's maximum rose.
template <int kPart, int kThreads, typename SharedStorage, typename Scores, typename Output,
          typename TensorV>
__device__ __forceinline__ void publish_parts(SharedStorage& storage, Scores& tSrS,
                                              const Block_exponent& exponent, Output& out,
                                              const TensorV& tOrV, const float drop[2],
                                              float (&scale_o)[2], bool rescale, int t) {
  using Part = Probability_part<kPart>;
  Online_softmax::exponentiate<Part::kBeginGroup, Part::kEndGroup>(tSrS, exponent);
  if constexpr (kPart == 0) {
    if (rescale) Online_softmax::rescale_factors(drop, exponent.scale_log2, scale_o);
    storage.smem_scale[2 * t] = scale_o[0];
    storage.smem_scale[2 * t + 1] = scale_o[1];
  }
  publish_probabilities<kPart, kThreads>(storage, tSrS, out.tOrP, t);
  if constexpr (kPart == 0) {
    if (rescale) scale_rows(out.tOrO, scale_o);
  }
  warpgroup_gemm_issue_slices<Part::kBeginSlice, Part::kEndSlice>(out.tiled_mma_o, out.tOrP, tOrV,
                                                                  out.tOrO, /*zero_init=*/false);
  if constexpr (kPart + 1 < kProbabilityParts) {
    publish_parts<kPart + 1, kThreads>(storage, tSrS, exponent, out, tOrV, drop, scale_o, rescale,
                                       t);
  }
}

// Warpgroup 1 from part kPart on: each part received and followed by its
// value MMAs into its output half. With the first part come the row factors
// (the output half is rescaled when warpgroup 0's warp of the same rows
// rescaled); once the last part is read, `publish_next` publishes the next
// key tile (warpgroup 0 may then write the next block's probabilities).
template <int kPart, int kThreads, typename SharedStorage, typename Output, typename TensorV,
          typename Publish>
__device__ __forceinline__ void receive_parts(const SharedStorage& storage, Output& out,
                                              const TensorV& tOrV, const Publish& publish_next,
                                              int t) {
  using Part = Probability_part<kPart>;
  receive_probabilities<kPart, kThreads>(storage, out.tOrP, t);
  if constexpr (kPart == 0) {
    const float scale_o[2] = {storage.smem_scale[2 * t], storage.smem_scale[2 * t + 1]};
    if (any_rescale(scale_o)) scale_rows(out.tOrO, scale_o);
  }
  if constexpr (kPart + 1 == kProbabilityParts) publish_next();
  warpgroup_gemm_issue_slices<Part::kBeginSlice, Part::kEndSlice>(out.tiled_mma_o, out.tOrP, tOrV,
                                                                  out.tOrO, /*zero_init=*/false);
  if constexpr (kPart + 1 < kProbabilityParts) {
    receive_parts<kPart + 1, kThreads>(storage, out, tOrV, publish_next, t);
  }
}

}  // namespace quill
