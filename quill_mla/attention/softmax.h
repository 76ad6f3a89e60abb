// Arithmetic of the attention kernel on one warpgroup's accumulator
// fragments: the masks, the online softmax across the key blocks of a piece,
// and the final normalisation with the log-sum-exp.
//
// Fragment of a 64-row accumulator (thread t of a warpgroup, warp w = t/32,
// lane l = t%32): value i = b + 2a + 4j is row 16w + l/4 + 8a, column
// 8j + 2(l%4) + b. So a thread holds two rows (a = 0, 1) and the four
// threads l/4 equal share them.
#pragma once

#include <cmath>
#include <cute/tensor.hpp>

#include "quill_platform/device.h"
#include "quill_platform/device_math.h"

namespace quill {

// 2^x for x <= 0 (up to rounding), subnormal results kept: the caller folds
// kExp2Bias into the addend of the multiply-add that forms the exponent, so
// that the flush-to-zero exponential (one MUFU.EX2) only sees results of
// 2^-126 and more where 2^x is at least the smallest subnormal; the product
// with 2^-kExp2Bias then rounds correctly into the subnormal range. Against
// the range-checked exp2f (also the 2-ulp MUFU.EX2 inside) it costs the
// rounding of the biased exponent: half a float spacing at 24 - ms and at the
// biased sum, 2^-19 absolute for |ms| < 8 and 2^-17 for |ms| < 104, so a
// relative 1.3e-6 to 5.3e-6 in the probability, far below its rounding to
// bf16 (2^-9) or fp16 (2^-12) before the value product.
inline constexpr float kExp2Bias = 24.0f;

__device__ __forceinline__ float exp2_unbias(float biased_x) {
  static_assert(kExp2Bias == 24.0f, "the factor below undoes the bias");
  return quill_platform::ex2_approx_ftz(biased_x) * 0x1p-24f;
}

struct Fragment_position {
  __device__ __forceinline__ static int row(int thread, int i) {
    return 16 * (thread / 32) + (thread % 32) / 4 + 8 * ((i / 2) % 2);
  }
  __device__ __forceinline__ static int column(int thread, int i) {
    return 8 * (i / 4) + 2 * (thread % 4) + i % 2;
  }
};

// Largest of the four threads' values of a row (lanes differing in bits 0, 1).
__device__ __forceinline__ float row_allreduce_max(float value) {
  value = fmaxf(value, __shfl_xor_sync(0xffffffffu, value, 2));
  return fmaxf(value, __shfl_xor_sync(0xffffffffu, value, 1));
}

__device__ __forceinline__ float row_allreduce_sum(float value) {
  value += __shfl_xor_sync(0xffffffffu, value, 2);
  return value + __shfl_xor_sync(0xffffffffu, value, 1);
}

// Scores of key columns at or past `valid_columns` are excluded.
template <typename Fragment>
__device__ __forceinline__ void mask_columns(Fragment& scores, int thread, int valid_columns) {
  CUTE_UNROLL
  for (int i = 0; i < cute::size(scores); ++i) {
    if (Fragment_position::column(thread, i) >= valid_columns) scores(i) = -INFINITY;
  }
}

// Where the keys sit in the whole sequence: key j is token j * stride +
// offset of a sequence of seqlen_k_global keys (a context-parallel shard),
// or token j of the cache's own seqlen_k (stride 1, offset 0).
struct Key_positions {
  int seqlen_k_global;
  int stride;
  int offset;
};

// The last key (an index into the cache) that each of a thread's two rows
// sees in a causal instance. Aligned to the end of the whole sequence,
// folded row r sees its tokens up to
// seqlen_k_global - 1 - (seqlen_q - 1 - r) / q_heads_per_head_k; of the
// cache's keys, those whose token is at most that. Negative when the row
// sees none of them; never past the cache's last key, so that a shard of
// tokens before the queries is seen whole and the tail of the last key
// block stays masked. Fixed for a piece, so its divisions stay out of the
// key-block loop.
struct Causal_rows {
  int last_token[2];
};

__device__ __forceinline__ Causal_rows causal_rows(int thread, int m_block, int seqlen_k,
                                                   int seqlen_q, int q_heads_per_head_k,
                                                   const Key_positions& keys) {
  Causal_rows rows;
  CUTE_UNROLL
  for (int a = 0; a < 2; ++a) {
    const int row = m_block * 64 + Fragment_position::row(thread, 2 * a);
    const int local =
        keys.seqlen_k_global - 1 - (seqlen_q - 1 - row) / q_heads_per_head_k - keys.offset;
    const int last = local / keys.stride;
    rows.last_token[a] = local < 0 ? -1 : last < seqlen_k - 1 ? last : seqlen_k - 1;
  }
  return rows;
}

template <typename Fragment>
__device__ __forceinline__ void mask_causal(Fragment& scores, int thread, int n_block,
                                            const Causal_rows& rows) {
  CUTE_UNROLL
  for (int i = 0; i < cute::size(scores); ++i) {
    if (n_block * 64 + Fragment_position::column(thread, i) > rows.last_token[(i / 2) % 2]) {
      scores(i) = -INFINITY;
    }
  }
}

// Up to this scaled row maximum |ms| = |m * softmax_scale_log2| the common
// exponent fma(s, scale, kExp2Bias - ms) is within 1.5 * 2^-14 of the exact
// one (half a float spacing at |ms| for ms, another at the biased sum): the
// probability is then off by about 2^-14 relative, under its rounding to
// fp16 (2^-11) or bf16 (2^-8). The error grows with |ms|: from a scale of
// 5e7, or queries of 1e20, the rounding of ms alone is hundreds, the largest
// score's exponent overflows and the row turns into NaN. A warp with any row
// at or above the bound takes the exponent from the difference to the
// maximum instead.
inline constexpr float kExactExponentBound = 1024.0f;

// How far a key block may raise a row's scaled maximum (log2 units) and
// still leave the row on the maximum it had: the block's probabilities are
// then up to 2^8 instead of at most 1, which their rounding to bf16 or fp16
// (relative, the same at any magnitude) and the float32 sums and output
// accumulators (at most 2^8 x 448 x 2^31 before the normalisation) take
// as they are. The result and the log-sum-exp are those of the maximum the
// row keeps: the same sum of the same exponentials. After its first blocks
// a long sequence seldom raises its maximum that far, and the 128-element
// rescale of both output halves drops out of those blocks.
inline constexpr float kRescaleThreshold = 8.0f;

// The common exponent of a block's probabilities, row by row: p =
// 2^(s * scale_log2 - ms), formed as fma(s, scale_log2, biased_ms) with the
// bias that exp2_unbias takes off.
struct Block_exponent {
  float scale_log2;
  float biased_ms[2];
};

// The running maximum and the thread's partial sum of two rows, kept across
// the key blocks of a piece. A block goes through three steps, so that its
// probabilities can leave in parts: the maxima (new_maxima), the
// probabilities in place, a part at a time (exponentiate), the sums
// (add_sums).
struct Online_softmax {
  float row_max[2];
  float row_sum[2];

  // The block's row maxima: sets how far each row's maximum drops below the
  // new one in log2 units over the scale (`drop`, 0 for a row that keeps its
  // maximum; rescale_factors turns it into the output rows' factors) and
  // returns the block's exponent. `rescale` tells whether any
  // row of the warp takes a factor other than 1: uniform over the warp, as
  // the rescale it asks for. First block of a piece: the output accumulators
  // are still zero and nothing is rescaled.
  template <bool kFirst, typename Fragment>
  __device__ __forceinline__ Block_exponent new_maxima(Fragment& scores, float softmax_scale_log2,
                                                       float drop[2], bool& rescale) {
    float m[2];
    float ms[2];
    bool huge = false;
    bool raised = false;
    constexpr int kGroups = decltype(cute::size(scores))::value / 4;
    static_assert((kGroups & (kGroups - 1)) == 0, "a power of two of column groups");
    CUTE_UNROLL
    for (int a = 0; a < 2; ++a) {
      // A tree over the row's pairs rather than a chain: the largest of the
      // same values, in fewer dependent steps.
      float pairs[kGroups];
      CUTE_UNROLL
      for (int j = 0; j < kGroups; ++j) {
        pairs[j] = fmaxf(scores(4 * j + 2 * a), scores(4 * j + 2 * a + 1));
      }
      CUTE_UNROLL
      for (int width = kGroups / 2; width > 0; width /= 2) {
        CUTE_UNROLL
        for (int j = 0; j < width; ++j) pairs[j] = fmaxf(pairs[j], pairs[j + width]);
      }
      m[a] = row_allreduce_max(kFirst ? pairs[0] : fmaxf(row_max[a], pairs[0]));
      // A first key (the old maximum -inf) raises the row by +inf; a row
      // with no key yet (-inf twice) is not raised.
      if (!kFirst) raised = raised || (m[a] - row_max[a]) * softmax_scale_log2 > kRescaleThreshold;
    }
    rescale = !kFirst && quill_platform::warp_any(raised);
    CUTE_UNROLL
    for (int a = 0; a < 2; ++a) {
      if (!kFirst && !rescale) m[a] = row_max[a];
      ms[a] = m[a] == -INFINITY ? 0.0f : m[a] * softmax_scale_log2;
      huge = huge || !(fabsf(ms[a]) < kExactExponentBound);  // NaN and inf too
    }
    // Uniform over the warp, so the rare form never splits it. The exact
    // form subtracts the maximum from each score first (exact while the two
    // are within a factor of 2, else a relative 2^-24), in place, and then
    // takes the common exponent with a maximum of 0: the probabilities come
    // from the difference, whatever the magnitude of the maximum.
    if (quill_platform::warp_any(huge)) {
      CUTE_UNROLL
      for (int a = 0; a < 2; ++a) {
        const float m_finite = m[a] == -INFINITY ? 0.0f : m[a];
        CUTE_UNROLL
        for (int j = 0; j < cute::size(scores) / 4; ++j) {
          scores(4 * j + 2 * a) -= m_finite;
          scores(4 * j + 2 * a + 1) -= m_finite;
        }
        ms[a] = 0.0f;
      }
    }
    Block_exponent exponent{softmax_scale_log2, {kExp2Bias - ms[0], kExp2Bias - ms[1]}};
    CUTE_UNROLL
    for (int a = 0; a < 2; ++a) {
      // A row that keeps its maximum inside a rescaled warp drops by 0
      // (also for -inf twice, whose difference is NaN).
      drop[a] = !rescale || m[a] == row_max[a] ? 0.0f : row_max[a] - m[a];
      row_max[a] = m[a];
    }
    return exponent;
  }

  // The factors that a rescaling warp's output rows take, from the drops of
  // their maxima (new_maxima): 1 for a row that keeps its maximum. Formed
  // only in a block that rescales, so that the others keep the exponential
  // off the MUFU pipe ahead of their probabilities.
  __device__ __forceinline__ static void rescale_factors(const float drop[2],
                                                         float softmax_scale_log2,
                                                         float scale_o[2]) {
    CUTE_UNROLL
    for (int a = 0; a < 2; ++a) {
      scale_o[a] = exp2_unbias(fmaf(drop[a], softmax_scale_log2, kExp2Bias));
    }
  }

  // Scores of column groups [kBegin, kEnd) (eight columns each) to
  // probabilities, in place.
  template <int kBegin, int kEnd, typename Fragment>
  __device__ __forceinline__ static void exponentiate(Fragment& scores,
                                                      const Block_exponent& exponent) {
    static_assert(0 <= kBegin && kBegin < kEnd && kEnd <= decltype(cute::size(scores))::value / 4);
    CUTE_UNROLL
    for (int j = kBegin; j < kEnd; ++j) {
      CUTE_UNROLL
      for (int a = 0; a < 2; ++a) {
        CUTE_UNROLL
        for (int b = 0; b < 2; ++b) {
          float& p = scores(4 * j + 2 * a + b);
          p = exp2_unbias(fmaf(p, exponent.scale_log2, exponent.biased_ms[a]));
        }
      }
    }
  }

  // The block's probabilities into the running sums, after its factors.
  template <bool kFirst, typename Fragment>
  __device__ __forceinline__ void add_sums(const Fragment& probs, const float scale_o[2]) {
    CUTE_UNROLL
    for (int a = 0; a < 2; ++a) {
      float sum = 0.0f;
      CUTE_UNROLL
      for (int j = 0; j < cute::size(probs) / 4; ++j) {
        sum += probs(4 * j + 2 * a);
        sum += probs(4 * j + 2 * a + 1);
      }
      row_sum[a] = kFirst ? sum : row_sum[a] * scale_o[a] + sum;
    }
  }
};

// Whether a warp's rows take factors other than 1 (a rescale that its
// warpgroup's other half of the output must follow).
__device__ __forceinline__ bool any_rescale(const float factor[2]) {
  return quill_platform::warp_any(factor[0] != 1.0f || factor[1] != 1.0f);
}

// Multiplies every accumulator value of row a by factor[a].
template <typename Fragment>
__device__ __forceinline__ void scale_rows(Fragment& acc, const float factor[2]) {
  CUTE_UNROLL
  for (int i = 0; i < cute::size(acc); ++i) acc(i) *= factor[(i / 2) % 2];
}

// The unit of a partial piece's log-sum-exp in the work buffers: natural
// log units for scales up to 1, units of the scale above that (the
// log-sum-exp of the raw scores). The natural value row_max * scale + ln(total)
// passes the float32 range once |row_max * scale| does (a scale near the
// largest accepted one), and the combine could then weigh no split; in units
// of max(1, scale) it stays near row_max or below, and holds the same
// relative precision.
__host__ __device__ inline float partial_lse_unit(float softmax_scale) {
  return fmaxf(1.0f, softmax_scale);
}

inline constexpr float kLn2 = 0.693147182464599609375f;

// The factors of the row maximum and of log2(total) in a row's log-sum-exp:
// (scale, ln 2) in natural units, (scale / unit, ln 2 / unit) in another.
struct Lse_factors {
  float of_max;
  float of_log2;
};

__device__ __forceinline__ Lse_factors lse_factors(float softmax_scale, float lse_unit) {
  if (lse_unit == 1.0f) return {softmax_scale, kLn2};
  // softmax_scale / lse_unit is exactly 1 where the unit is the scale itself.
  return {softmax_scale / lse_unit, kLn2 / lse_unit};
}

// Completes the row sums across the row's four threads and gives the factor
// 1/total and the log-sum-exp of each row; an empty row (total 0) gets factor
// 1 and `empty_lse`. A NaN that reached the row (a NaN key or query) makes
// its total NaN, and so its lse: taken for an empty row, it would be +inf
// (no key) or, as a split's -inf, weigh nothing in the combine.
__device__ __forceinline__ void finish_rows(const float row_max[2], const float row_sum[2],
                                            Lse_factors factors, float empty_lse, float inv[2],
                                            float lse[2]) {
  CUTE_UNROLL
  for (int a = 0; a < 2; ++a) {
    const float total = row_allreduce_sum(row_sum[a]);
    if (total != 0.0f) {
      inv[a] = 1.0f / total;
      lse[a] = row_max[a] * factors.of_max + __log2f(total) * factors.of_log2;
    } else {
      inv[a] = 1.0f;
      lse[a] = empty_lse;
    }
  }
}

}  // namespace quill
