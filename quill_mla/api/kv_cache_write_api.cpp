// Host entry point of the cache writer: argument checks, the parameter
// record and the launch. Nothing here waits for the device or reads device
// memory: the slots are checked by the kernel where it reads them.

#include <ATen/MemoryOverlap.h>
#include <torch/types.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "api/cache_formats.h"
#include "api/checks.h"
#include "common/kv_cache_format.h"
#include "quill_platform/torch_device.h"
#include "writer/kv_cache_write.h"

namespace {

static_assert(kMaxWritePageBlockSize == kMaxPageBlockSize, "the writer serves the pages read");

// Whether the kernel can read `input` as it is: a contiguous last dimension
// and 16-byte vectors at every token and head.
bool is_vector_readable(const at::Tensor& input) {
  return input.stride(-1) == 1 && is_16_byte_aligned(input.data_ptr()) &&
         misaligned_stride_dim(input, static_cast<int>(input.dim()) - 1) < 0;
}

// Whether two of the cache's rows share a byte: the rows are written
// concurrently, so a view whose strides fold rows onto each other (an
// expanded or overlapping view) would be written in an undefined order.
bool rows_overlap(const at::Tensor& kcache) {
  std::vector<std::pair<int64_t, int64_t>> dims;  // (stride in bytes, size)
  for (int64_t d = 0; d + 1 < kcache.dim(); ++d) {
    if (kcache.size(d) > 1)
      dims.emplace_back(kcache.stride(d) * kcache.element_size(), kcache.size(d));
  }
  std::sort(dims.begin(), dims.end());
  int64_t extent = kcache.size(-1) * kcache.element_size();
  for (const auto& [stride, size] : dims) {
    if (stride < extent) return true;
    extent = stride * (size - 1) + extent;
  }
  return false;
}

void check_cache_layout(const at::Tensor& kcache, bool one_head) {
  TORCH_CHECK(kcache.stride(-1) == 1,
              "kcache must have a contiguous last dimension (stride 1), got stride ",
              kcache.stride(-1));
  check_cache_vectors(kcache, "kcache", static_cast<int>(kcache.dim()) - 1);
  TORCH_CHECK(!rows_overlap(kcache), "kcache's ",
              one_head ? "page and token" : "page, token and head",
              " strides make rows overlap: pass a cache whose rows are all apart (not an expanded ",
              "or overlapping view)");
}

// The stride of dimension d as the kernel applies it: a dimension of size 1
// is never stepped over, whatever its stride says.
int64_t applied_stride(const at::Tensor& tensor, int64_t d) {
  return tensor.size(d) > 1 ? tensor.stride(d) : 0;
}

// The cache as the writer addresses it.
struct Write_cache {
  bool one_head;  // [num_blocks, page_block_size, row]: one key head
  Kv_cache_format format;
  int64_t num_blocks;
  int64_t page_block_size;
  int64_t num_heads_k;
};

// The device of the call and of every tensor.
void check_devices(const at::Tensor& kv_latent_, const at::Tensor& k_rope_,
                   const at::Tensor& kcache, const at::Tensor& slot_mapping) {
  // Of the device that is current at the call, before the guard below.
  check_sm90("write_kv_cache");

  TORCH_CHECK(quill_platform::is_device_tensor(kcache), "kcache must be on ",
              quill_platform::kDeviceName, ", got ", kcache.device());
  for (const auto& [name, tensor] :
       {std::pair<const char*, const at::Tensor*>{"kv_latent", &kv_latent_},
        {"k_rope", &k_rope_},
        {"slot_mapping", &slot_mapping}}) {
    TORCH_CHECK(tensor->device() == kcache.device(), name, " must be on kcache's device ",
                kcache.device(), ", got ", tensor->device());
  }
}

Write_cache check_cache(const at::Tensor& kcache) {
  TORCH_CHECK(kcache.dim() == 4 || kcache.dim() == 3,
              "kcache must be [num_blocks, page_block_size, num_heads_k, row] or "
              "[num_blocks, page_block_size, row] (one key head), got ",
              kcache.dim(), " dimensions");
  Write_cache cache;
  cache.one_head = kcache.dim() == 3;
  cache.format = checked(writer_cache(kcache.scalar_type(), kcache.size(-1)));
  cache.num_blocks = kcache.size(0);
  cache.page_block_size = kcache.size(1);
  cache.num_heads_k = cache.one_head ? 1 : kcache.size(2);
  TORCH_CHECK(is_served_page_size(cache.page_block_size),
              "kcache's page_block_size (dimension 1) must be a power of two from 1 to ",
              kMaxWritePageBlockSize, ", got ", cache.page_block_size);
  check_cache_layout(kcache, cache.one_head);
  return cache;
}

// The inputs' dtypes and shapes against the cache and each other; the
// count of (token, head) rows to write.
struct Write_rows {
  int64_t num_tokens;
  int64_t num_heads;
};

Write_rows check_inputs(const at::Tensor& kv_latent_, const at::Tensor& k_rope_,
                        const at::Tensor& kcache, const at::Tensor& slot_mapping,
                        const Write_cache& cache) {
  const auto input_dtype = kv_latent_.scalar_type();
  TORCH_CHECK(input_dtype == at::kBFloat16 || input_dtype == at::kHalf,
              "kv_latent must be bf16 or fp16, got ", input_dtype);
  TORCH_CHECK(k_rope_.scalar_type() == input_dtype, "k_rope must have kv_latent's dtype ",
              input_dtype, ", got ", k_rope_.scalar_type());
  TORCH_CHECK(cache.format != Kv_cache_format::k16Bit || kcache.scalar_type() == input_dtype, "a ",
              kcache.scalar_type(),
              " cache holds a copy of its inputs: kv_latent and k_rope must be ",
              kcache.scalar_type(), " too, got ", input_dtype);

  TORCH_CHECK(
      (kv_latent_.dim() == 3 || kv_latent_.dim() == 2) && kv_latent_.size(-1) == kKvLatentChannels,
      "kv_latent must be [num_tokens, num_heads_k, ", kKvLatentChannels, "] or [num_tokens, ",
      kKvLatentChannels, "] (one key head), got ", kv_latent_.sizes());
  TORCH_CHECK(k_rope_.dim() == kv_latent_.dim() && k_rope_.size(-1) == kKvRopeChannels,
              "k_rope must be [num_tokens, num_heads_k, ", kKvRopeChannels, "] or [num_tokens, ",
              kKvRopeChannels, "] like kv_latent ", kv_latent_.sizes(), ", got ", k_rope_.sizes());
  const int64_t num_tokens = kv_latent_.size(0);
  const int64_t num_heads = kv_latent_.dim() == 3 ? kv_latent_.size(1) : 1;
  TORCH_CHECK(k_rope_.size(0) == num_tokens && (k_rope_.dim() == 2 || k_rope_.size(1) == num_heads),
              "k_rope ", k_rope_.sizes(), " must have kv_latent's tokens and heads ",
              kv_latent_.sizes());
  TORCH_CHECK(num_heads == cache.num_heads_k, "kv_latent and k_rope have ", num_heads,
              " heads but kcache has ", cache.num_heads_k, " key heads: they must match");

  TORCH_CHECK(slot_mapping.scalar_type() == at::kInt || slot_mapping.scalar_type() == at::kLong,
              "slot_mapping must be int32 or int64, got ", slot_mapping.scalar_type());
  TORCH_CHECK(slot_mapping.dim() == 1 && slot_mapping.size(0) == num_tokens,
              "slot_mapping must be [num_tokens] with num_tokens = ", num_tokens,
              " (kv_latent's first dimension), got ", slot_mapping.sizes());
  return {num_tokens, num_heads};
}

// k_scale is the flat fp8 layout's, and only its.
void check_k_scale(const at::Tensor& kcache, Kv_cache_format format,
                   const std::optional<at::Tensor>& k_scale) {
  const Cache_format_entry& entry = cache_format_entry(format);
  if (entry.k_scale == K_scale_rule::kRequired) {
    TORCH_CHECK(k_scale.has_value(),
                "a float8_e4m3fn cache of 576 channels (flat fp8) needs k_scale: the true key is "
                "code x k_scale; pass a 1-element float32 tensor on kcache's device");
    const at::Tensor& scale = k_scale.value();
    TORCH_CHECK(scale.scalar_type() == at::kFloat && scale.numel() == 1,
                "k_scale must be a 1-element float32 tensor, got ", scale.scalar_type(), " ",
                scale.sizes());
    TORCH_CHECK(scale.device() == kcache.device(), "k_scale must be on kcache's device ",
                kcache.device(), ", got ", scale.device());
  } else {
    TORCH_CHECK(!k_scale.has_value(), "k_scale applies to the flat fp8 cache only (",
                entry.writer_k_scale_note, "): pass None");
  }
}

Kv_cache_write_params write_params(const at::Tensor& kv_latent, const at::Tensor& k_rope,
                                   const at::Tensor& kcache, const at::Tensor& slot_mapping,
                                   const std::optional<at::Tensor>& k_scale,
                                   const Write_cache& cache, const Write_rows& rows) {
  Kv_cache_write_params params = {};
  params.kv_latent_ptr = kv_latent.data_ptr();
  params.k_rope_ptr = k_rope.data_ptr();
  params.kcache_ptr = kcache.data_ptr();
  params.slot_mapping_ptr = slot_mapping.data_ptr();
  params.k_scale_ptr =
      cache.format == Kv_cache_format::kFp8Flat ? k_scale.value().data_ptr<float>() : nullptr;
  params.latent_token_stride = applied_stride(kv_latent, 0);
  params.latent_head_stride = kv_latent.dim() == 3 ? applied_stride(kv_latent, 1) : 0;
  params.rope_token_stride = applied_stride(k_rope, 0);
  params.rope_head_stride = k_rope.dim() == 3 ? applied_stride(k_rope, 1) : 0;
  const int64_t cache_item = kcache.element_size();
  params.page_stride_bytes = applied_stride(kcache, 0) * cache_item;
  params.token_stride_bytes = applied_stride(kcache, 1) * cache_item;
  params.head_stride_bytes = cache.one_head ? 0 : applied_stride(kcache, 2) * cache_item;
  params.slot_mapping_stride = slot_mapping.stride(0);
  params.num_slots = cache.num_blocks * cache.page_block_size;
  params.num_tokens = static_cast<int32_t>(rows.num_tokens);
  params.num_heads = static_cast<int32_t>(rows.num_heads);
  params.page_shift = 0;
  while ((int64_t{1} << params.page_shift) < cache.page_block_size) ++params.page_shift;
  params.slot_mapping_is_int64 = slot_mapping.scalar_type() == at::kLong;
  return params;
}

void launch_write(const Kv_cache_write_params& params, const at::Tensor& kv_latent,
                  const at::Tensor& k_rope, const at::Tensor& kcache,
                  const at::Tensor& slot_mapping, const std::optional<at::Tensor>& k_scale,
                  Kv_cache_format format, const cudaStream_t stream) {
  const Kv_input_type input_type =
      kv_latent.scalar_type() == at::kBFloat16 ? Kv_input_type::kBf16 : Kv_input_type::kFp16;
  // What the launch may touch.
  const quill_platform::Device_memory_scope device_memory{{"kv_latent", kv_latent},
                                                          {"k_rope", k_rope},
                                                          {"kcache", kcache},
                                                          {"slot_mapping", slot_mapping}};
  std::optional<quill_platform::Device_memory_scope> scale_memory;
  if (k_scale.has_value())
    scale_memory.emplace(
        std::initializer_list<quill_platform::Named_tensor>{{"k_scale", k_scale.value()}});
  check_launched(write_kv_cache_func(params, format, input_type, stream));
  quill_platform::check_device_errors();
}

// A write described: the cache as the writer addresses it and the rows to
// write, or the call refused with one message, in the order the writer has
// always checked.
// Whether `input` and the cache share no byte (ATen's overlap test; one it
// cannot decide counts as shared).
bool apart(const at::Tensor& input, const at::Tensor& kcache) {
  return at::get_overlap_status(input, kcache) == at::MemOverlapStatus::No;
}

struct Write_call {
  Write_cache cache;
  Write_rows rows;
};

Write_call describe_write(const at::Tensor& kv_latent, const at::Tensor& k_rope,
                          const at::Tensor& kcache, const at::Tensor& slot_mapping,
                          const std::optional<at::Tensor>& k_scale) {
  check_devices(kv_latent, k_rope, kcache, slot_mapping);
  const Write_cache cache = check_cache(kcache);
  const Write_rows rows = check_inputs(kv_latent, k_rope, kcache, slot_mapping, cache);
  check_k_scale(kcache, cache.format, k_scale);
  TORCH_CHECK(rows.num_tokens * rows.num_heads <= std::numeric_limits<int32_t>::max(),
              "write_kv_cache writes at most ", std::numeric_limits<int32_t>::max(),
              " (token, head) rows per call, got ", rows.num_tokens, " x ", rows.num_heads);
  return {cache, rows};
}

}  // namespace

void write_kv_cache(const at::Tensor& kv_latent_, const at::Tensor& k_rope_, at::Tensor& kcache,
                    const at::Tensor& slot_mapping, const std::optional<at::Tensor>& k_scale) {
  quill_platform::check_device_errors();
  const Write_call call = describe_write(kv_latent_, k_rope_, kcache, slot_mapping, k_scale);
  const Write_cache& cache = call.cache;
  const Write_rows& rows = call.rows;
  if (rows.num_tokens == 0 || rows.num_heads == 0) return;

  // Inputs the kernel cannot read in 16-byte vectors (a slice at an odd
  // offset, a transposed view) are served from a contiguous copy: they are
  // small next to the cache.
  // So are inputs that share memory with the cache (views of its own rows):
  // the kernel writes rows while other tokens still read theirs, and a later
  // token would copy a row an earlier one had overwritten.
  const at::Tensor kv_latent =
      readable_or_copy(kv_latent_, is_vector_readable(kv_latent_) && apart(kv_latent_, kcache));
  const at::Tensor k_rope =
      readable_or_copy(k_rope_, is_vector_readable(k_rope_) && apart(k_rope_, kcache));

  quill_platform::Device_guard device_guard{kcache.device()};
  const cudaStream_t stream = quill_platform::current_stream();
  const Kv_cache_write_params params =
      write_params(kv_latent, k_rope, kcache, slot_mapping, k_scale, cache, rows);
  launch_write(params, kv_latent, k_rope, kcache, slot_mapping, k_scale, cache.format, stream);
}
