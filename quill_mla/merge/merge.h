// The merge of attention results of the same query rows over disjoint key
// sets: each part is an output and its natural-log log-sum-exp, and the
// merged row is the parts' outputs weighted by exp(lse_k - lse) with
// lse = log(sum_k exp(lse_k)). A part whose lse is +inf (a row with no key)
// weighs nothing; a row with no key in any part gets output 0 and lse +inf.
#pragma once

#include <cstdint>

#include "common/launch_status.h"
#include "quill_platform/runtime.h"

// Element types of merged outputs.
enum class Merge_element : int32_t { kBf16, kFp16, kFloat32 };

// One part: out [batch, seqlen_q, num_heads, head_size] with contiguous
// channels, lse [batch, num_heads, seqlen_q]; strides in elements.
struct Merge_part {
  const void* out_ptr;
  const float* lse_ptr;
  int64_t out_batch_stride;
  int64_t out_row_stride;
  int64_t out_head_stride;
  int64_t lse_batch_stride;
  int64_t lse_head_stride;
  int64_t lse_row_stride;
};

// Parts of one launch: the record stays a kernel argument (about 1 KB); the
// entry point merges more than this in rounds.
inline constexpr int kMaxMergeParts = 16;

struct Merge_params {
  Merge_part parts[kMaxMergeParts];
  int32_t num_parts;
  Merge_element input;   // of every part's out
  Merge_element output;  // of out
  // Contiguous results: out [batch, seqlen_q, num_heads, head_size] and lse
  // [batch, seqlen_q, num_heads].
  void* out_ptr;
  float* lse_ptr;
  int32_t batch_size;
  int32_t seqlen_q;
  int32_t num_heads;
  int32_t head_size;
  // Elements per thread and access: 16 bytes of the input type where every
  // part's pointer, strides and head size allow it, else 1.
  int32_t vector_elements;
};

// Queues the merge, or returns why not: the record is malformed (nothing is
// queued) or the launch is refused.
Launch_status merge_attention_states_func(const Merge_params& params, cudaStream_t stream);
