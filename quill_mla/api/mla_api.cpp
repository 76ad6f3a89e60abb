// Host entry points of the two operators: argument checks, allocation of the
// results, the parameter records, and the call of the launchers. Nothing here
// waits for the device or reads device memory.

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
#include "api/shard_positions.h"
#include "attention/dense.h"
#include "common/kv_cache_format.h"
#include "common/params.h"
#include "quill_platform/torch_device.h"
#include "schedule/metadata.h"

// Beyond this the 32-bit rounding-up of the query-block count overflows.
constexpr int64_t kMaxHeadsPerHeadK = std::numeric_limits<int32_t>::max() - 63;

// Both operators take int32 key lengths, which engines often hold in int64:
// after each operator's own first line, the same second line says how.
static void check_seqlens_dtype(const at::Tensor& seqlens_k, const char* first_line) {
  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32, first_line, "\nseqlens_k has dtype ",
              seqlens_k.scalar_type(), "; pass seqlens_k.to(torch.int32)");
}

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
  quill_platform::check_device_errors();
  check_on_call_device(seqlens_k, "seqlens_k");
  TORCH_CHECK(seqlens_k.is_contiguous());
  // The first line this check has always given: PyTorch's for a check
  // without a message.
  check_seqlens_dtype(seqlens_k,
                      "Expected seqlens_k.dtype() == torch::kInt32 to be true, but got false.  "
                      "(Could this error message be improved?  If so, please report an "
                      "enhancement request to PyTorch.)");

  const int batch_size = static_cast<int>(seqlens_k.size(0));
  // The schedule kernel's per-sequence arrays hold MaxBatchSize - 1 sequences.
  TORCH_CHECK(seqlens_k.size(0) < MaxBatchSize, "get_mla_metadata supports at most ",
              MaxBatchSize - 1, " sequences, got ", seqlens_k.size(0));
  TORCH_CHECK(num_heads_k >= 1, "num_heads_k must be at least 1, got ", num_heads_k);
  TORCH_CHECK(num_heads_per_head_k >= 1 && num_heads_per_head_k <= kMaxHeadsPerHeadK,
              "num_heads_per_head_k must be between 1 and ", kMaxHeadsPerHeadK, ", got ",
              num_heads_per_head_k);

  check_sm90("get_mla_metadata");

  int32_t* seqlens_k_ptr = seqlens_k.data_ptr<int32_t>();
  const auto options = seqlens_k.options();

  // Of the device that is current at the call, before the guard below.
  const int sm_count = quill_platform::multiprocessor_count();
  // One attention block per (query block, key head, partition) fits the
  // device in one wave; the order of the truncating divisions matters. When
  // the query blocks and heads alone exceed the multiprocessors, one
  // partition still serves them (the attention grid then takes several
  // waves), and no device gets more partitions than a combine covers.
  const int num_m_blocks = (static_cast<int32_t>(num_heads_per_head_k) + 63) / 64;
  const int num_sm_parts =
      static_cast<int>(std::clamp<int64_t>(sm_count / num_heads_k / num_m_blocks, 1, kMaxSmParts));

  at::Tensor tile_scheduler_metadata =
      torch::empty({num_sm_parts, TileSchedulerMetaDataSize}, options);
  at::Tensor num_splits = torch::empty({batch_size + 1}, options);

  quill_platform::Device_guard device_guard{seqlens_k.device()};
  const cudaStream_t stream = quill_platform::current_stream();

  Mla_metadata_params params = {};
  params.seqlens_k_ptr = seqlens_k_ptr;
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int32_t>();
  params.num_splits_ptr = num_splits.data_ptr<int32_t>();
  params.batch_size = batch_size;
  params.block_size_n = kScheduleBlockSize;
  params.fixed_overhead_num_blocks = kFixedOverheadNumBlocks;
  params.num_sm_parts = num_sm_parts;
  const quill_platform::Device_memory_scope device_memory{
      {"seqlens_k", seqlens_k},
      {"tile_scheduler_metadata", tile_scheduler_metadata},
      {"num_splits", num_splits}};
  check_launched(queue_mla_metadata(params, stream));
  quill_platform::check_device_errors();

  return {tile_scheduler_metadata, num_splits};
}

// Largest caller query length for which the causal mask is exact: its
// excluded tokens then all fall in the two key blocks the kernel masks.
constexpr int64_t kMaxCausalQueryLength = 65;
// The combine launches one block per folded query row, in grid x.
constexpr int64_t kMaxFoldedRows = std::numeric_limits<int32_t>::max();
// Key lengths are 32-bit: a block table row must cover fewer than 2^31
// tokens, with room for the kernels' rounding up to whole 64-token blocks.
constexpr int64_t kMaxTokensPerSeq = std::numeric_limits<int32_t>::max() - 63;

// The fp8 layout of `kcache`, checked against the query and k_scale.
static Kv_cache_format fp8_cache_format(const at::Tensor& q, const at::Tensor& kcache,
                                        const std::optional<at::Tensor>& k_scale) {
  return checked(fp8_attention_cache(key_cache_meta(q, kcache, k_scale)));
}

// The key and value caches as the kernels index them; without a value cache
// the key cache stands in for it.
struct Dense_caches {
  at::Tensor kcache;
  at::Tensor vcache;
};

static Dense_caches cache_views(const at::Tensor& kcache, const std::optional<at::Tensor>& vcache) {
  Dense_caches caches;
  caches.kcache = with_key_head_dim(kcache);
  caches.vcache = vcache.has_value() ? with_key_head_dim(vcache.value()) : caches.kcache;
  return caches;
}

// How the key rows are stored, as the dtypes and k_scale say.
struct Key_storage {
  Kv_cache_format format;
  // Channels of a stored key row: the grouped layout's 656 bytes hold the
  // 576 channels of the query.
  int64_t key_row_size;
};

// Dtypes, devices and contiguous channels of the query, the caches and the
// block table.
static Key_storage check_storage(const at::Tensor& q, const Dense_caches& caches,
                                 const at::Tensor& block_table,
                                 const std::optional<at::Tensor>* k_scale) {
  const at::Tensor& kcache = caches.kcache;
  const at::Tensor& vcache = caches.vcache;
  const auto q_dtype = q.dtype();
  const Kv_cache_format cache_format =
      k_scale == nullptr ? Kv_cache_format::k16Bit : fp8_cache_format(q, kcache, *k_scale);
  if (cache_format == Kv_cache_format::k16Bit) {
    TORCH_CHECK(kcache.dtype() == q_dtype, "query and key must have the same dtype");
  }
  const int64_t key_row_size = cache_format_entry(cache_format).row;
  check_on_call_device(q, "q");
  check_on_call_device(kcache, "kcache");
  check_on_call_device(vcache, "vcache");
  // The fixed first line, then which tensor and what to do.
  TORCH_CHECK(q.stride(-1) == 1, "Input tensor must have contiguous last dimension\nq has stride ",
              q.stride(-1), " in its last dimension; pass q.contiguous()");
  TORCH_CHECK(kcache.stride(-1) == 1,
              "Input tensor must have contiguous last dimension\nkcache has stride ",
              kcache.stride(-1),
              " in its last dimension; the cache is never copied: pass one "
              "whose channels are contiguous");
  TORCH_CHECK(vcache.stride(-1) == 1,
              "Input tensor must have contiguous last dimension\nvcache has stride ",
              vcache.stride(-1), " in its last dimension; pass kcache[..., :", kHeadSizeV, "]");
  check_on_call_device(block_table, "block_table");
  TORCH_CHECK(block_table.dtype() == torch::kInt32, "block_table must have dtype torch.int32");
  TORCH_CHECK(block_table.stride(-1) == 1, "block_table must have contiguous last dimension");
  return {cache_format, key_row_size};
}

// The sizes of a call: the caller's, and the folded ones the kernels see.
struct Dense_sizes {
  int batch_size;        // sequences
  int caller_seqlen_q;   // query positions per sequence
  int caller_num_heads;  // query heads
  int head_size;         // query channels
  int num_blocks;        // cache pages
  int page_block_size;   // tokens per page
  int num_heads_k;
  int max_num_blocks_per_seq;  // block table columns
  int q_heads_per_head_k;
  int folded_rows;  // query rows per key head: positions x q_heads_per_head_k
  bool is_causal;   // as the kernels apply it: never for one query position
};

static Dense_sizes check_sizes(const at::Tensor& q, const Dense_caches& caches,
                               const at::Tensor& block_table, const int64_t head_size_v,
                               const bool caller_is_causal) {
  const at::Tensor& kcache = caches.kcache;
  TORCH_CHECK(q.dim() == 4,
              "q must be 4-dimensional (batch_size, seqlen_q, num_heads, "
              "head_size), got ",
              q.dim(), " dimensions");
  const auto sizes = q.sizes();
  Dense_sizes s;
  s.batch_size = static_cast<int>(sizes[0]);
  s.caller_seqlen_q = static_cast<int>(sizes[1]);
  s.caller_num_heads = static_cast<int>(sizes[2]);
  s.head_size = static_cast<int>(sizes[3]);
  TORCH_CHECK(s.head_size % 8 == 0, "head_size should be a multiple of 8");
  TORCH_CHECK(head_size_v % 32 == 0, "head_size_v should be a multiple of 32\nhead_size_v is ",
              head_size_v, "; the kernels take value heads of ", kHeadSizeV,
              " channels, the first ones of each key row");

  // The sizes below are read before the shape checks: a cache without a head
  // dimension or a block table of one dimension gets the shape message rather
  // than an index error.
  TORCH_CHECK(kcache.dim() >= 3,
              "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)");
  TORCH_CHECK(block_table.dim() >= 2,
              "block_table must have shape (batch_size, max_num_blocks_per_seq)");
  s.max_num_blocks_per_seq = static_cast<int>(block_table.size(1));
  s.num_blocks = static_cast<int>(kcache.size(0));
  s.page_block_size = static_cast<int>(kcache.size(1));
  s.num_heads_k = static_cast<int>(kcache.size(2));
  TORCH_CHECK(s.batch_size > 0, "batch size must be postive");
  TORCH_CHECK(s.num_heads_k > 0, "kcache must have at least one head, got ", s.num_heads_k);
  TORCH_CHECK(s.caller_num_heads % s.num_heads_k == 0,
              "Number of heads in key/value must divide number of heads in query");
  // The fold and the combine count rows in 32 bits (the product in double
  // cannot overflow).
  TORCH_CHECK(static_cast<double>(sizes[0]) * sizes[1] * sizes[2] <= kMaxFoldedRows,
              "q may have at most ", kMaxFoldedRows,
              " rows (batch_size x seqlen_q x num_heads), got ", sizes[0], " x ", sizes[1], " x ",
              sizes[2]);
  s.q_heads_per_head_k = s.caller_num_heads / s.num_heads_k;
  s.folded_rows = s.caller_seqlen_q * s.q_heads_per_head_k;
  s.is_causal = s.caller_seqlen_q == 1 ? false : caller_is_causal;
  return s;
}

// Fold the query heads that share a key head into the row dimension: row r
// of key head h is caller position r / q_heads_per_head_k, caller head
// h * q_heads_per_head_k + r % q_heads_per_head_k. A view when possible.
static at::Tensor fold_query_heads(const at::Tensor& q, const Dense_sizes& s) {
  return q.view({s.batch_size, s.caller_seqlen_q, s.num_heads_k, s.q_heads_per_head_k, s.head_size})
      .transpose(2, 3)
      .reshape({s.batch_size, s.folded_rows, s.num_heads_k, s.head_size});
}

// The shapes of the folded query, the caches, the block table and the key
// lengths against each other.
static void check_shapes(const at::Tensor& q, const Dense_caches& caches, bool has_vcache,
                         const int64_t head_size_v, const at::Tensor& seqlens_k,
                         const at::Tensor& block_table, const Dense_sizes& s,
                         const Key_storage& storage) {
  const at::Tensor& kcache = caches.kcache;
  const at::Tensor& vcache = caches.vcache;
  TORCH_CHECK(q.dim() == 4 && q.size(0) == s.batch_size && q.size(1) == s.folded_rows &&
                  q.size(2) == s.num_heads_k && q.size(3) == s.head_size,
              "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
  TORCH_CHECK(
      kcache.dim() == 4 && kcache.size(0) == s.num_blocks && kcache.size(1) == s.page_block_size &&
          kcache.size(2) == s.num_heads_k &&
          kcache.size(3) ==
              (storage.format == Kv_cache_format::k16Bit ? s.head_size : storage.key_row_size),
      "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)\n"
      "kcache has shape ",
      kcache.sizes(), " and q has head size ", s.head_size, " (its last dimension): q must have ",
      kHeadSize, " channels per head and kcache ", storage.key_row_size,
      " per token and head in this cache format");
  TORCH_CHECK(vcache.dim() == 4 && vcache.size(0) == s.num_blocks &&
                  vcache.size(1) == s.page_block_size && vcache.size(2) == s.num_heads_k &&
                  vcache.size(3) == head_size_v,
              "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)\n",
              has_vcache ? "vcache" : "vcache is None, so kcache stands in for it; it",
              " has shape ", vcache.sizes(), " for head_size_v ", head_size_v,
              "; pass head_size_v ", kHeadSizeV, " and vcache = kcache[..., :", kHeadSizeV, "]");
  TORCH_CHECK(block_table.dim() == 2 && block_table.size(0) == s.batch_size &&
                  block_table.size(1) == s.max_num_blocks_per_seq,
              "block_table must have shape (batch_size, max_num_blocks_per_seq)");
  check_seqlens_dtype(seqlens_k, "seqlens_k must have dtype int32");
  check_on_call_device(seqlens_k, "seqlens_k");
  TORCH_CHECK(seqlens_k.is_contiguous(), "seqlens_k must be contiguous");
  TORCH_CHECK(seqlens_k.dim() == 1 && seqlens_k.size(0) == s.batch_size,
              "seqlens_k must have shape (batch_size)\nseqlens_k has shape ", seqlens_k.sizes(),
              " for a batch of ", s.batch_size,
              " sequences (q's first dimension); pass one key length per sequence, flattened");
}

// A query view of a wider or offset buffer is served from an aligned copy:
// the query is small next to the cache, and such views come from ordinary
// slicing.
static at::Tensor vector_aligned_query(const at::Tensor& q) {
  if (!is_16_byte_aligned(q.data_ptr()) || misaligned_stride_dim(q, 3) >= 0) {
    return q.clone(at::MemoryFormat::Contiguous);
  }
  return q;
}

// The schedule that get_mla_metadata returned, for `batch_size` sequences.
static void check_schedule(const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                           int batch_size) {
  TORCH_CHECK(tile_scheduler_metadata.dtype() == torch::kInt32,
              "tile_scheduler_metadata must have dtype int32");
  // Its width is read only where it has one: a 1-dimensional tensor gets the
  // shape message below, not an index error.
  TORCH_CHECK(tile_scheduler_metadata.dim() >= 2,
              "tile_scheduler_metadata must have shape (num_sm_parts, ", TileSchedulerMetaDataSize,
              "), got ", tile_scheduler_metadata.dim(), " dimensions");
  TORCH_CHECK(tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize);
  check_on_call_device(tile_scheduler_metadata, "tile_scheduler_metadata");
  TORCH_CHECK(tile_scheduler_metadata.is_contiguous(),
              "tile_scheduler_metadata must be contiguous");
  // Checked before the work buffers are sized from the row count.
  TORCH_CHECK(tile_scheduler_metadata.dim() == 2,
              "tile_scheduler_metadata must have shape (num_sm_parts, ", TileSchedulerMetaDataSize,
              "), got ", tile_scheduler_metadata.dim(), " dimensions");
  TORCH_CHECK(
      tile_scheduler_metadata.size(0) >= 1 && tile_scheduler_metadata.size(0) <= kMaxSmParts,
      "tile_scheduler_metadata must have between 1 and ", kMaxSmParts, " rows, got ",
      tile_scheduler_metadata.size(0));
  TORCH_CHECK(is_16_byte_aligned(tile_scheduler_metadata.data_ptr()),
              "tile_scheduler_metadata must start at a multiple of 16 bytes, got data pointer ",
              tile_scheduler_metadata.data_ptr());

  TORCH_CHECK(num_splits.dtype() == torch::kInt32, "num_splits must have dtype int32");
  check_on_call_device(num_splits, "num_splits");
  TORCH_CHECK(num_splits.is_contiguous(), "num_splits must be contiguous");
  TORCH_CHECK(num_splits.dim() == 1 && num_splits.size(0) == batch_size + 1,
              "num_splits must have shape (batch_size + 1)");
}

// What the launchers would otherwise end the process for, refused here as
// argument errors; the launchers keep their own checks for direct callers.
static void check_launch_limits(const Attention_inputs& in, const int64_t head_size_v,
                                const Dense_sizes& s) {
  const int head_size = s.head_size;
  const int page_block_size = s.page_block_size;
  const at::Tensor& kcache = in.kcache;
  const at::Tensor& vcache = in.vcache;
  const at::Tensor& block_table = in.block_table;
  TORCH_CHECK(head_size == 576);
  TORCH_CHECK(head_size_v == kHeadSizeV, "head_size_v must be ", kHeadSizeV, ", got ", head_size_v);
  TORCH_CHECK(vcache.data_ptr() == kcache.data_ptr(),
              "vcache must be the key cache itself: its first head_size_v channels, at the "
              "same data address");
  TORCH_CHECK(is_served_page_size(page_block_size),
              "page_block_size must be a power of two from 1 to ", kMaxPageBlockSize,
              " tokens (1, 2, 4, 8, 16, 32, 64, 128 or 256), got ", page_block_size);
  TORCH_CHECK(!s.is_causal || s.caller_seqlen_q <= kMaxCausalQueryLength,
              "causal attention supports at most ", kMaxCausalQueryLength,
              " query tokens per sequence, got ", s.caller_seqlen_q);
  check_on_query_device(in.q, {&kcache, &vcache, &in.seqlens_k, &block_table,
                               &in.tile_scheduler_metadata, &in.num_splits});
  TORCH_CHECK(vcache.dtype() == kcache.dtype() && vcache.stride(0) == kcache.stride(0) &&
                  vcache.stride(1) == kcache.stride(1) && vcache.stride(2) == kcache.stride(2),
              "vcache must be the key cache itself: the same dtype and strides as kcache");
  TORCH_CHECK(kcache.size(2) <= kMaxHeadsK, "kcache may have at most ", kMaxHeadsK, " heads, got ",
              kcache.size(2));
  const int64_t max_blocks_per_seq = kMaxTokensPerSeq / page_block_size;
  TORCH_CHECK(block_table.size(1) <= max_blocks_per_seq, "block_table may have at most ",
              max_blocks_per_seq, " columns (key lengths are 32-bit), got ", block_table.size(1),
              " for pages of ", page_block_size, " tokens");
  check_cache_vectors(kcache, "kcache", 3);
}

// The attention and combine launches, for the query's dtype.
static void launch_attention(Quill_fwd_mla_params& params, const Attention_inputs& in,
                             const Attention_results& results, const at::Tensor& k_scale,
                             const caffe2::TypeMeta q_dtype) {
  const cudaStream_t stream = quill_platform::current_stream();
  // What the launches may touch (q is the folded view the kernel reads).
  const quill_platform::Device_memory_scope device_memory{
      {"q", in.q},
      {"kcache", in.kcache},
      {"vcache", in.vcache},
      {"seqlens_k", in.seqlens_k},
      {"block_table", in.block_table},
      {"tile_scheduler_metadata", in.tile_scheduler_metadata},
      {"num_splits", in.num_splits},
      {"out", results.out},
      {"softmax_lse", results.softmax_lse},
      {"softmax_lse_accum", results.softmax_lse_accum},
      {"out_accum", results.out_accum},
      {"k_scale", k_scale},
      {"seqlens_k_global", in.seqlens_k_global},
      {"kv_shard_offset", in.kv_shard_offset}};
  if (q_dtype == torch::kBFloat16) {
    check_launched(queue_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>(params, stream));
  } else if (q_dtype == torch::kHalf) {
    check_launched(queue_mha_fwd_splitkv_mla<cutlass::half_t, 576>(params, stream));
  } else {
    TORCH_CHECK(false, "Unsupported tensor dtype for query");
  }
  quill_platform::check_device_errors();
}

// Every operator: `k_scale` is null for the 16-bit one, which keeps its
// checks exactly; the fp8 one takes the fp8 layouts; the sharded one either,
// and the shard's positions.
static std::vector<at::Tensor> mha_fwd_kvcache_mla_any(
    const at::Tensor& q_, const at::Tensor& kcache_, const std::optional<at::Tensor>& vcache_,
    const int64_t head_size_v, const at::Tensor& seqlens_k, const at::Tensor& block_table,
    const double softmax_scale, bool is_causal_, const at::Tensor& tile_scheduler_metadata,
    const at::Tensor& num_splits, const std::optional<at::Tensor>* k_scale,
    const Shard_positions& shard = {}) {
  quill_platform::check_device_errors();
  // Of the device that is current at the call, before the guard below.
  const bool is_sm90 = current_device_is_sm90();
  TORCH_CHECK(is_sm90);

  const Dense_caches caches = cache_views(kcache_, vcache_);
  const Key_storage storage = check_storage(q_, caches, block_table, k_scale);
  const Dense_sizes s = check_sizes(q_, caches, block_table, head_size_v, is_causal_);
  const at::Tensor folded_q = fold_query_heads(q_, s);
  check_shapes(folded_q, caches, vcache_.has_value(), head_size_v, seqlens_k, block_table, s,
               storage);
  check_shard_positions(shard, q_, s.batch_size);
  Attention_inputs in = {
      vector_aligned_query(folded_q), caches.kcache, caches.vcache, seqlens_k, block_table,
      tile_scheduler_metadata,        num_splits};
  if (!shard.whole()) {
    // The kernel reads the shard's positions where the whole sequence's
    // lengths are given; they default to the cache's own.
    in.seqlens_k_global = shard.seqlens_k_global.value_or(seqlens_k);
    if (shard.offset.has_value()) in.kv_shard_offset = *shard.offset;
  }
  check_softmax_scale(softmax_scale);
  check_schedule(tile_scheduler_metadata, num_splits, s.batch_size);
  check_launch_limits(in, head_size_v, s);

  quill_platform::Device_guard device_guard{in.q.device()};
  Attention_results results =
      allocate_attention_results(in.q, head_size_v, tile_scheduler_metadata.size(0));
  // An empty query (no heads or no query tokens) has nothing to compute and
  // no grid to launch: its results are empty.
  if (s.folded_rows == 0) {
    TORCH_CHECK(q_.dtype() == torch::kBFloat16 || q_.dtype() == torch::kHalf,
                "Unsupported tensor dtype for query");
    return {results.out.view({s.batch_size, s.caller_seqlen_q, s.caller_num_heads, head_size_v}),
            results.softmax_lse.view({s.batch_size, s.caller_num_heads, s.caller_seqlen_q})};
  }

  const bool flat_fp8 = storage.format == Kv_cache_format::kFp8Flat;
  Attention_settings settings = {};
  settings.q_heads_per_head_k = s.q_heads_per_head_k;
  settings.is_causal = s.is_causal;
  settings.softmax_scale = softmax_scale;
  settings.max_num_blocks_per_seq = s.max_num_blocks_per_seq;
  settings.kv_cache_format = storage.format;
  settings.k_scale_ptr = flat_fp8 ? k_scale->value().data_ptr<float>() : nullptr;
  settings.kv_shard_stride = shard.stride;
  Quill_fwd_mla_params params = attention_params(in, results, settings);
  launch_attention(params, in, results,
                   flat_fp8 ? k_scale->value() : at::empty({0}, seqlens_k.options()), q_.dtype());
  return {unfold_out(results.out, s.batch_size, s.caller_seqlen_q, s.q_heads_per_head_k),
          unfold_lse(results.softmax_lse, s.caller_seqlen_q, s.q_heads_per_head_k)};
}

std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache,
                                            const std::optional<at::Tensor>& vcache_,
                                            const int64_t head_size_v, const at::Tensor& seqlens_k,
                                            const at::Tensor& block_table,
                                            const double softmax_scale, bool is_causal_,
                                            const at::Tensor& tile_scheduler_metadata,
                                            const at::Tensor& num_splits) {
  return mha_fwd_kvcache_mla_any(q, kcache, vcache_, head_size_v, seqlens_k, block_table,
                                 softmax_scale, is_causal_, tile_scheduler_metadata, num_splits,
                                 nullptr);
}

std::vector<at::Tensor> mha_fwd_kvcache_mla_fp8(
    at::Tensor& q, const at::Tensor& kcache, const std::optional<at::Tensor>& vcache_,
    const int64_t head_size_v, const at::Tensor& seqlens_k, const at::Tensor& block_table,
    const double softmax_scale, bool is_causal_, const at::Tensor& tile_scheduler_metadata,
    const at::Tensor& num_splits, const std::optional<at::Tensor>& k_scale) {
  return mha_fwd_kvcache_mla_any(q, kcache, vcache_, head_size_v, seqlens_k, block_table,
                                 softmax_scale, is_causal_, tile_scheduler_metadata, num_splits,
                                 &k_scale);
}

std::vector<at::Tensor> mha_fwd_kvcache_mla_sharded(
    at::Tensor& q, const at::Tensor& kcache, const std::optional<at::Tensor>& vcache_,
    const int64_t head_size_v, const at::Tensor& seqlens_k, const at::Tensor& block_table,
    const double softmax_scale, bool is_causal_, const at::Tensor& tile_scheduler_metadata,
    const at::Tensor& num_splits, const std::optional<at::Tensor>& k_scale,
    const std::optional<at::Tensor>& seqlens_k_global, const int64_t kv_shard_stride,
    const std::optional<at::Tensor>& kv_shard_offset) {
  // A 16-bit cache without a scale takes the 16-bit operator's checks; any
  // other the fp8 one's, as the stable operator routes them.
  const bool sixteen_bit =
      (kcache.scalar_type() == at::kBFloat16 || kcache.scalar_type() == at::kHalf) &&
      (kcache.dim() == 0 || kcache.size(-1) != kFp8GroupedRowBytes);
  const bool fp8 = k_scale.has_value() || !sixteen_bit;
  return mha_fwd_kvcache_mla_any(
      q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
      tile_scheduler_metadata, num_splits, fp8 ? &k_scale : nullptr,
      Shard_positions{seqlens_k_global, kv_shard_stride, kv_shard_offset});
}
