// Host entry point of sparse decode attention: per query token, attention over
// the cache slots its index row names. Argument checks, the compaction of
// the index lists, the schedule (get_mla_metadata over the compacted
// counts, on the device) and the attention and combine launches. Nothing
// here waits for the device or reads device memory.

#include <cutlass/numeric_types.h>
#include <torch/types.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "api/attention_results.h"
#include "api/cache_formats.h"
#include "api/cache_views.h"
#include "api/checks.h"
#include "api/params_builder.h"
#include "attention/sparse.h"
#include "common/kv_cache_format.h"
#include "common/params.h"
#include "quill_platform/torch_device.h"
#include "sparse_indices/sparse_indices.h"
#include "torch_binding.h"

namespace {

// Index rows are 32-bit positions with room for rounding up to whole key
// blocks.
constexpr int64_t kMaxTopk = std::numeric_limits<int32_t>::max() / 2;

// The sizes of a call. Each query token is one sequence of the kernels, of
// one query position.
struct Sparse_sizes {
  Kv_cache_format format;
  int64_t batch_size;   // the caller's sequences
  int64_t seqlen_q;     // the caller's query positions per sequence
  int64_t num_q_heads;  // query heads
  int64_t num_blocks;   // cache pages
  int64_t page_block_size;
  int64_t num_heads_k;
  int64_t q_heads_per_head_k;
  int64_t topk;          // entries of an index row
  int64_t query_tokens;  // batch_size x seqlen_q: the kernels' sequences
};

// The query and the cache: dtypes, the cache format, head counts and the
// cache's layout, which is never copied.
Sparse_sizes check_query_and_cache(const at::Tensor& q_, const at::Tensor& kcache,
                                   int64_t caller_kcache_dim) {
  TORCH_CHECK(q_.dim() == 4,
              "q must be 4-dimensional (batch_size, seqlen_q, num_heads, head_size), got ",
              q_.dim(), " dimensions");
  check_refusal(sparse_query_refusal(q_.scalar_type()));
  TORCH_CHECK(q_.size(3) == kHeadSize, "q must have ", kHeadSize, " channels per head, got ",
              q_.size(3));
  TORCH_CHECK(q_.stride(-1) == 1, "Input tensor must have contiguous last dimension\nq has stride ",
              q_.stride(-1), " in its last dimension; pass q.contiguous()");
  TORCH_CHECK(kcache.dim() == 4,
              "kcache must have shape (num_blocks, page_block_size, num_heads_k, row) or "
              "(num_blocks, page_block_size, row), got ",
              caller_kcache_dim, " dimensions");
  Sparse_sizes s = {};
  s.format = checked(sparse_attention_cache(kcache.scalar_type(), kcache.size(3)));
  TORCH_CHECK(kcache.stride(-1) == 1,
              "Input tensor must have contiguous last dimension\nkcache has stride ",
              kcache.stride(-1),
              " in its last dimension; the cache is never copied: pass one whose channels are "
              "contiguous");
  s.batch_size = q_.size(0);
  s.seqlen_q = q_.size(1);
  s.num_q_heads = q_.size(2);
  s.num_blocks = kcache.size(0);
  s.page_block_size = kcache.size(1);
  s.num_heads_k = kcache.size(2);
  TORCH_CHECK(s.num_heads_k >= 1 && s.num_heads_k <= kMaxHeadsK, "kcache must have 1 to ",
              kMaxHeadsK, " heads, got ", s.num_heads_k);
  TORCH_CHECK(s.num_q_heads % s.num_heads_k == 0,
              "Number of heads in key/value must divide number of heads in query");
  TORCH_CHECK(is_served_page_size(s.page_block_size),
              "page_block_size must be a power of two from 1 to ", kMaxPageBlockSize,
              " tokens, got ", s.page_block_size);
  TORCH_CHECK(s.num_blocks <= std::numeric_limits<int32_t>::max() / s.page_block_size,
              "kcache may hold at most 2^31 - 1 token slots (indices are int32), got ",
              s.num_blocks, " pages of ", s.page_block_size);
  check_cache_vectors(kcache, "kcache", 3);
  s.q_heads_per_head_k = s.num_q_heads / s.num_heads_k;
  s.query_tokens = s.batch_size * s.seqlen_q;
  return s;
}

// One index row per query token, and its count of valid entries.
void check_indices(const at::Tensor& q_, const at::Tensor& indices,
                   const std::optional<at::Tensor>& topk_length, Sparse_sizes& s) {
  TORCH_CHECK(indices.scalar_type() == at::kInt, "indices must have dtype int32, got ",
              indices.scalar_type());
  TORCH_CHECK(
      indices.dim() == 3 && indices.size(0) == s.batch_size && indices.size(1) == s.seqlen_q,
      "indices must have shape (batch_size, seqlen_q, topk)\nindices has shape ", indices.sizes(),
      " and q ", q_.sizes(), "; pass one row of cache slots per query token");
  s.topk = indices.size(2);
  TORCH_CHECK(s.topk <= kMaxTopk, "indices may have at most ", kMaxTopk, " entries per row, got ",
              s.topk);
  TORCH_CHECK(indices.stride(2) == 1 || s.topk <= 1,
              "indices must have contiguous rows (stride 1 in the last dimension), got stride ",
              indices.stride(2), "; pass indices.contiguous()");
  if (topk_length.has_value()) {
    const at::Tensor& length = topk_length.value();
    check_on_call_device(length, "topk_length");
    TORCH_CHECK(length.scalar_type() == at::kInt, "topk_length must have dtype int32, got ",
                length.scalar_type());
    TORCH_CHECK(length.dim() == 2 && length.size(0) == s.batch_size && length.size(1) == s.seqlen_q,
                "topk_length must have shape (batch_size, seqlen_q)\ntopk_length has shape ",
                length.sizes(), "; pass the count of valid entries of each index row");
  }
}

// Bounds of the schedule and the combine, the scale and the devices.
void check_call_limits(const at::Tensor& q_, const at::Tensor& kcache, const at::Tensor& indices,
                       const std::optional<at::Tensor>& topk_length, const double softmax_scale,
                       const Sparse_sizes& s) {
  TORCH_CHECK(s.query_tokens < MaxBatchSize, "sparse attention serves fewer than ", MaxBatchSize,
              " query tokens per call (batch_size x seqlen_q), got ", s.batch_size, " x ",
              s.seqlen_q);
  TORCH_CHECK(
      static_cast<double>(s.query_tokens) * s.num_q_heads <= std::numeric_limits<int32_t>::max(),
      "q may have at most 2^31 - 1 rows (batch_size x seqlen_q x num_heads)");
  check_softmax_scale(softmax_scale);
  check_on_query_device(q_, {&kcache, &indices});
  if (topk_length.has_value()) check_on_query_device(q_, {&topk_length.value()});
}

// The query heads of a key head fold into the rows of the query blocks: row
// r of key head h is caller head h x q_heads_per_head_k + r.
at::Tensor fold_query_tokens(const at::Tensor& q_, const Sparse_sizes& s) {
  at::Tensor q =
      q_.reshape({s.query_tokens, s.num_heads_k, s.q_heads_per_head_k, kHeadSize}).transpose(1, 2);
  // A view the kernels cannot read in 16-byte vectors is copied (a fresh
  // allocation: with one key head an offset view is already contiguous).
  return readable_or_copy(q, is_16_byte_aligned(q.data_ptr()) && misaligned_stride_dim(q, 3) < 0);
}

// The valid entries of each index row, compacted, and their counts.
struct Compacted_indices {
  at::Tensor slots;   // [query tokens, whole largest pages of slots]
  at::Tensor counts;  // [query tokens]
};

// The compacted slots, in rows of whole largest pages: the kernel bounds a
// sequence by its table's columns x page size, which is then this row.
Compacted_indices compact_indices(const at::Tensor& indices,
                                  const std::optional<at::Tensor>& topk_length,
                                  const Sparse_sizes& s, const cudaStream_t stream) {
  const int64_t slots_row =
      (s.topk + kMaxPageBlockSize - 1) / kMaxPageBlockSize * kMaxPageBlockSize;
  const auto int_options = indices.options();
  Compacted_indices compacted;
  compacted.slots = torch::empty({s.query_tokens, std::max<int64_t>(slots_row, 1)}, int_options);
  compacted.counts = torch::empty({s.query_tokens}, int_options);
  Sparse_indices_params compact = {};
  compact.indices_ptr = indices.data_ptr<int32_t>();
  compact.indices_row_stride = s.topk;
  // The kernel reads one length per row, in row order: any other view
  // (strided, transposed, expanded) is read from a contiguous copy.
  const at::Tensor none = at::empty({0}, int_options);
  const at::Tensor lengths =
      topk_length.has_value() ? readable_or_copy(*topk_length, topk_length->is_contiguous()) : none;
  compact.topk_length_ptr = topk_length.has_value() ? lengths.data_ptr<int32_t>() : nullptr;
  compact.slots_ptr = compacted.slots.data_ptr<int32_t>();
  compact.slots_row_stride = compacted.slots.size(1);
  compact.counts_ptr = compacted.counts.data_ptr<int32_t>();
  compact.rows = static_cast<int32_t>(s.query_tokens);
  compact.topk = static_cast<int32_t>(s.topk);
  compact.num_slots = s.num_blocks * s.page_block_size;
  at::Tensor index_rows = indices.stride(1) == s.topk && indices.stride(0) == s.seqlen_q * s.topk
                              ? indices
                              : indices.contiguous();
  compact.indices_ptr = index_rows.data_ptr<int32_t>();
  const quill_platform::Device_memory_scope device_memory{{"indices", index_rows},
                                                          {"topk_length", lengths},
                                                          {"slots", compacted.slots},
                                                          {"counts", compacted.counts}};
  check_launched(compact_sparse_indices_func(compact, stream));
  quill_platform::check_device_errors();
  return compacted;
}

void launch_sparse_attention(Quill_fwd_mla_params& params, const Attention_inputs& in,
                             const Attention_results& results, const cudaStream_t stream) {
  const quill_platform::Device_memory_scope device_memory{
      {"q", in.q},
      {"kcache", in.kcache},
      {"slots", in.block_table},
      {"counts", in.seqlens_k},
      {"tile_scheduler_metadata", in.tile_scheduler_metadata},
      {"num_splits", in.num_splits},
      {"out", results.out},
      {"softmax_lse", results.softmax_lse},
      {"softmax_lse_accum", results.softmax_lse_accum},
      {"out_accum", results.out_accum}};
  check_launched(run_mha_fwd_sparse_mla_bf16(params, stream));
  quill_platform::check_device_errors();
}

// A sparse call described: the cache as the kernels index it and the sizes,
// or the call refused with one message, in the order the operator has always
// checked.
struct Sparse_call {
  at::Tensor kcache;  // with its key-head dimension
  Sparse_sizes sizes;
};

Sparse_call describe_sparse_call(const at::Tensor& q_, const at::Tensor& kcache_,
                                 const at::Tensor& indices,
                                 const std::optional<at::Tensor>& topk_length,
                                 const double softmax_scale) {
  TORCH_CHECK(current_device_is_sm90(),
              "mha_fwd_sparse_kvcache_mla needs a device of compute capability 9.0");
  check_on_call_device(q_, "q");
  check_on_call_device(kcache_, "kcache");
  check_on_call_device(indices, "indices");
  const at::Tensor kcache = with_key_head_dim(kcache_);
  Sparse_sizes s = check_query_and_cache(q_, kcache, kcache_.dim());
  check_indices(q_, indices, topk_length, s);
  check_call_limits(q_, kcache, indices, topk_length, softmax_scale, s);
  return {kcache, s};
}

}  // namespace

std::vector<at::Tensor> mha_fwd_sparse_kvcache_mla(const at::Tensor& q_, const at::Tensor& kcache_,
                                                   const at::Tensor& indices,
                                                   const std::optional<at::Tensor>& topk_length,
                                                   const double softmax_scale) {
  quill_platform::check_device_errors();
  const Sparse_call call = describe_sparse_call(q_, kcache_, indices, topk_length, softmax_scale);
  const at::Tensor& kcache = call.kcache;
  const Sparse_sizes& s = call.sizes;

  const auto options = q_.options();
  if (s.query_tokens == 0 || s.num_q_heads == 0) {
    return {torch::empty({s.batch_size, s.seqlen_q, s.num_q_heads, kHeadSizeV}, options),
            torch::empty({s.batch_size, s.seqlen_q, s.num_q_heads}, options.dtype(at::kFloat))
                .transpose(1, 2)};
  }

  quill_platform::Device_guard device_guard{q_.device()};
  const cudaStream_t stream = quill_platform::current_stream();
  const at::Tensor q = fold_query_tokens(q_, s);
  Compacted_indices compacted = compact_indices(indices, topk_length, s, stream);
  // The schedule over the counts, on the device.
  std::vector<at::Tensor> schedule =
      get_mla_metadata(compacted.counts, s.q_heads_per_head_k, s.num_heads_k);
  const Attention_inputs in = {q,           kcache,     kcache, compacted.counts, compacted.slots,
                               schedule[0], schedule[1]};
  const Attention_results results = allocate_attention_results(q, kHeadSizeV, schedule[0].size(0));
  Attention_settings settings = {};
  settings.q_heads_per_head_k = s.q_heads_per_head_k;
  settings.is_causal = false;
  settings.softmax_scale = softmax_scale;
  settings.max_num_blocks_per_seq = compacted.slots.size(1) / s.page_block_size;
  settings.kv_cache_format = s.format;
  settings.k_scale_ptr = nullptr;
  Quill_fwd_mla_params params = attention_params(in, results, settings);
  launch_sparse_attention(params, in, results, stream);
  return {unfold_out(results.out, s.batch_size, s.seqlen_q, s.q_heads_per_head_k),
          unfold_token_lse(results.softmax_lse, s.batch_size, s.seqlen_q)};
}
