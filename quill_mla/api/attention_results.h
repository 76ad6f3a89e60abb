// The results of an attention launch: allocated in the folded layout the
// kernels write, and unfolded back to the caller's query heads.
#pragma once

#include <torch/types.h>

#include <cstdint>

// What the attention and combine launches write. `out` and `softmax_lse` are
// the results; the accumulators hold the partial results of the splits, one
// slot per sequence and one per schedule partition.
struct Attention_results {
  at::Tensor out;                // [sequences, rows, key heads, value channels]
  at::Tensor softmax_lse;        // [sequences, key heads, rows], float32
  at::Tensor softmax_lse_accum;  // [sequences + partitions, key heads, rows], float32
  at::Tensor out_accum;          // [sequences + partitions, key heads, rows, value channels]
};

// Results for `q`, the folded query [sequences, rows, key heads, channels].
inline Attention_results allocate_attention_results(const at::Tensor& q, int64_t head_size_v,
                                                    int64_t num_sm_parts) {
  const int64_t sequences = q.size(0);
  const int64_t rows = q.size(1);
  const int64_t num_heads_k = q.size(2);
  const auto options = q.options();
  const auto float_options = options.dtype(at::kFloat);
  Attention_results results;
  results.out = torch::empty({sequences, rows, num_heads_k, head_size_v}, options);
  results.softmax_lse = torch::empty({sequences, num_heads_k, rows}, float_options);
  results.softmax_lse_accum =
      torch::empty({sequences + num_sm_parts, num_heads_k, rows}, float_options);
  results.out_accum =
      torch::empty({sequences + num_sm_parts, num_heads_k, rows, head_size_v}, float_options);
  return results;
}

// The folded output back in the caller's layout: row r of key head h is
// query position r / q_heads_per_head_k of query head h * q_heads_per_head_k
// + r % q_heads_per_head_k. `positions` query positions of `sequences`
// sequences may also be the query tokens of one-position sequences (the
// sparse path), which fold the same way.
inline at::Tensor unfold_out(const at::Tensor& out, int64_t sequences, int64_t positions,
                             int64_t q_heads_per_head_k) {
  const int64_t num_heads_k = out.size(2);
  const int64_t head_size_v = out.size(3);
  return out.view({sequences, positions, q_heads_per_head_k, num_heads_k, head_size_v})
      .transpose(2, 3)
      .reshape({sequences, positions, num_heads_k * q_heads_per_head_k, head_size_v});
}

// The log-sum-exp of sequences of several query positions, [sequences, key
// heads, positions x query heads per key head], as [sequences, query heads,
// positions].
inline at::Tensor unfold_lse(const at::Tensor& softmax_lse, int64_t positions,
                             int64_t q_heads_per_head_k) {
  const int64_t sequences = softmax_lse.size(0);
  const int64_t num_heads_k = softmax_lse.size(1);
  return softmax_lse.view({sequences, num_heads_k, positions, q_heads_per_head_k})
      .transpose(2, 3)
      .reshape({sequences, num_heads_k * q_heads_per_head_k, positions});
}

// The log-sum-exp of one-position sequences, one per query token, [tokens,
// key heads, query heads per key head], as a view [sequences, query heads,
// positions] of tokens = sequences x positions.
inline at::Tensor unfold_token_lse(const at::Tensor& softmax_lse, int64_t sequences,
                                   int64_t positions) {
  const int64_t num_heads = softmax_lse.size(1) * softmax_lse.size(2);
  return softmax_lse.view({sequences, positions, num_heads}).transpose(1, 2);
}
