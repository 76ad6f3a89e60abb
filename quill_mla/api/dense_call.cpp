// The description of a dense attention call: every argument check of the
// dense, fp8 and sharded operators, in the order their messages have always
// come, and the inputs of the launch.

#include "api/dense_call.h"

#include <torch/types.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "api/cache_formats.h"
#include "api/cache_views.h"
#include "api/checks.h"
#include "common/kv_cache_format.h"
#include "common/params.h"
#include "quill_platform/torch_device.h"

namespace {

// Largest caller query length for which the causal mask is exact: its
// excluded tokens then all fall in the two key blocks the kernel masks.
constexpr int64_t kMaxCausalQueryLength = 65;
// The combine launches one block per folded query row, in grid x.
constexpr int64_t kMaxFoldedRows = std::numeric_limits<int32_t>::max();
// Key lengths are 32-bit: a block table row must cover fewer than 2^31
// tokens, with room for the kernels' rounding up to whole 64-token blocks.
constexpr int64_t kMaxTokensPerSeq = std::numeric_limits<int32_t>::max() - 63;

// The fp8 layout of `kcache`, checked against the query and k_scale.
Kv_cache_format fp8_cache_format(const at::Tensor& q, const at::Tensor& kcache,
                                 const std::optional<at::Tensor>& k_scale) {
  return checked(fp8_attention_cache(key_cache_meta(q, kcache, k_scale)));
}

// The key and value caches as the kernels index them; without a value cache
// the key cache stands in for it.
struct Dense_caches {
  at::Tensor kcache;
  at::Tensor vcache;
};

Dense_caches cache_views(const at::Tensor& kcache, const std::optional<at::Tensor>& vcache) {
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
Key_storage check_storage(const at::Tensor& q, const Dense_caches& caches,
                          const at::Tensor& block_table, const std::optional<at::Tensor>* k_scale) {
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

// `sharded`: the call covers one shard of each sequence. A causal call of
// one query token stays causal then: its mask hides nothing the shard may
// hold, and the causal kernel's check of the shard's positions (keys past
// seqlens_k_global, a negative offset) runs as for longer queries.
Dense_sizes check_sizes(const at::Tensor& q, const Dense_caches& caches,
                        const at::Tensor& block_table, const int64_t head_size_v,
                        const bool caller_is_causal, const bool sharded) {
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
  s.is_causal = s.caller_seqlen_q == 1 && !sharded ? false : caller_is_causal;
  return s;
}

// Fold the query heads that share a key head into the row dimension: row r
// of key head h is caller position r / q_heads_per_head_k, caller head
// h * q_heads_per_head_k + r % q_heads_per_head_k. A view when possible.
at::Tensor fold_query_heads(const at::Tensor& q, const Dense_sizes& s) {
  return q.view({s.batch_size, s.caller_seqlen_q, s.num_heads_k, s.q_heads_per_head_k, s.head_size})
      .transpose(2, 3)
      .reshape({s.batch_size, s.folded_rows, s.num_heads_k, s.head_size});
}

// The shapes of the folded query, the caches, the block table and the key
// lengths against each other.
void check_shapes(const at::Tensor& q, const Dense_caches& caches, bool has_vcache,
                  const int64_t head_size_v, const at::Tensor& seqlens_k,
                  const at::Tensor& block_table, const Dense_sizes& s, const Key_storage& storage) {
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
at::Tensor vector_aligned_query(const at::Tensor& q) {
  if (!is_16_byte_aligned(q.data_ptr()) || misaligned_stride_dim(q, 3) >= 0) {
    return q.clone(at::MemoryFormat::Contiguous);
  }
  return q;
}

// The schedule that get_mla_metadata returned, for `batch_size` sequences.
void check_schedule(const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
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
void check_launch_limits(const Attention_inputs& in, const int64_t head_size_v,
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

}  // namespace

Dense_call describe_dense_call(const Dense_args& args) {
  const at::Tensor& q = args.q;
  const std::optional<at::Tensor>* k_scale = args.fp8 ? &args.k_scale : nullptr;
  const Dense_caches caches = cache_views(args.kcache, args.vcache);
  const Key_storage storage = check_storage(q, caches, args.block_table, k_scale);
  const Dense_sizes s = check_sizes(q, caches, args.block_table, args.head_size_v, args.is_causal,
                                    !args.shard.whole());
  const at::Tensor folded_q = fold_query_heads(q, s);
  check_shapes(folded_q, caches, args.vcache.has_value(), args.head_size_v, args.seqlens_k,
               args.block_table, s, storage);
  check_shard_positions(args.shard, q, s.batch_size);
  Attention_inputs in = {vector_aligned_query(folded_q),
                         caches.kcache,
                         caches.vcache,
                         args.seqlens_k,
                         args.block_table,
                         args.tile_scheduler_metadata,
                         args.num_splits};
  if (!args.shard.whole()) {
    // The kernel reads the shard's positions where the whole sequence's
    // lengths are given; they default to the cache's own.
    in.seqlens_k_global = args.shard.seqlens_k_global.value_or(args.seqlens_k);
    if (args.shard.offset.has_value()) in.kv_shard_offset = *args.shard.offset;
  }
  check_softmax_scale(args.softmax_scale);
  check_schedule(args.tile_scheduler_metadata, args.num_splits, s.batch_size);
  check_launch_limits(in, args.head_size_v, s);
  TORCH_CHECK(q.dtype() == torch::kBFloat16 || q.dtype() == torch::kHalf,
              "Unsupported tensor dtype for query");
  return {in, s, storage.format};
}
