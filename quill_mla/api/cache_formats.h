// The key-cache formats the operators serve, in one table: how a cache
// tensor is recognised (its dtype and the size of its last dimension), which
// queries read it, what k_scale it takes, whether sparse attention serves
// it, and the words its refusals use. The attention, sparse and writer entry
// points classify a cache by it, and so do the Python fakes, which ask the
// build (the cache_refusal operator, torch_binding.cpp) instead of keeping a
// copy.
//
// A new format touches six files: a row here (the refusals' lists of what
// each family serves are made from the rows); its enum value and row layout
// in common/kv_cache_format.h; how the producer reads its rows
// (attention/key_formats.h) and the launcher's choice of its instance
// (attention/launcher.h); how the writer encodes them
// (writer/kv_cache_write.cu); its instances in
// attention/instances/instances.json. The entry points, the fakes and the
// Python package take it from here.
#pragma once

#include <torch/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/kv_cache_format.h"
#include "common/params.h"

enum class K_scale_rule { kRefused, kRequired };

struct Cache_format_entry {
  Kv_cache_format format;
  // The cache dtypes that hold it (kUndefined where a slot is unused).
  std::array<at::ScalarType, 2> key_dtypes;
  // Elements of a token's row: channels, or bytes of a byte-wide cache.
  int64_t row;
  // The queries its attention reads; a 16-bit cache only the query's own
  // dtype among them.
  std::array<at::ScalarType, 2> query_dtypes;
  K_scale_rule k_scale;
  bool sparse;  // sparse attention serves it, for bf16 queries
  // The attention's refusal of another query, before ", got <dtype>".
  const char* query_refusal;
  // The attention's refusal of a missing (kRequired) or given (kRefused)
  // k_scale; null where the message names the cache's dtype.
  const char* k_scale_refusal;
  // The writer's reason to refuse a k_scale, inside "(...): pass None".
  const char* writer_k_scale_note;
  // The format in each family's list of what it serves: the attention's,
  // sparse attention's (null where it does not serve it) and the writer's.
  const char* attention_summary;
  const char* sparse_summary;
  const char* writer_summary;
};

inline constexpr Cache_format_entry kCacheFormats[] = {
    {Kv_cache_format::k16Bit,
     {at::kBFloat16, at::kHalf},
     kHeadSize,
     {at::kBFloat16, at::kHalf},
     K_scale_rule::kRefused,
     true,
     nullptr,
     nullptr,
     "a 16-bit cache is a copy",
     "the query's dtype (bf16 or fp16) with 576 channels per token",
     "a bf16 cache of 576 channels per token",
     "bf16 and fp16 caches of 576 channels (a copy of the inputs)"},
    {Kv_cache_format::kFp8Flat,
     {at::kFloat8_e4m3fn, at::ScalarType::Undefined},
     kFp8FlatRowBytes,
     {at::kBFloat16, at::kHalf},
     K_scale_rule::kRequired,
     false,
     "a flat fp8 cache needs a bf16 or fp16 query",
     "k_scale is required for a float8_e4m3fn cache of 576 channels (flat fp8): pass the "
     "cache's float32 scale",
     nullptr,
     "float8_e4m3fn with 576 channels and a float32 k_scale (flat fp8)",
     nullptr,
     "float8_e4m3fn caches of 576 channels (flat fp8 with one k_scale)"},
    {Kv_cache_format::kFp8Grouped,
     {at::kByte, at::kFloat8_e4m3fn},
     kFp8GroupedRowBytes,
     {at::kBFloat16, at::ScalarType::Undefined},
     K_scale_rule::kRefused,
     true,
     "a grouped fp8 cache (656 bytes per token) needs a bf16 query",
     "k_scale is for the flat fp8 layout: a grouped cache (656 bytes per token) carries its "
     "own scales",
     "the grouped layout stores a scale per 128 channels in each row",
     "uint8 or float8_e4m3fn with 656 bytes per token and a bf16 query (grouped fp8)",
     "a grouped fp8 cache (uint8 or float8_e4m3fn, 656 bytes per token)",
     "uint8 or float8_e4m3fn caches of 656 bytes (grouped fp8 with four scales per token)"},
};

// The format whose rows a cache of `dtype` with `row` elements per token
// holds, or null.
const Cache_format_entry* find_cache_format(at::ScalarType dtype, int64_t row);

const Cache_format_entry& cache_format_entry(Kv_cache_format format);

// What a call says about its key cache: the tensors' metadata only, so that
// fake tensors give the same answers as real ones.
struct Key_cache_meta {
  at::ScalarType q_dtype;
  at::ScalarType kcache_dtype;
  int64_t row;  // kcache.size(-1), 0 for a tensor without dimensions
  at::Device kcache_device;
  std::optional<at::ScalarType> k_scale_dtype;  // absent: no k_scale
  int64_t k_scale_numel;
  std::optional<at::Device> k_scale_device;
};

// A cache's format, or the one message that refuses the call.
struct Cache_choice {
  Kv_cache_format format;
  std::string refusal;  // empty when served
};

// Whether a call of the dense attention takes the 16-bit operator and its
// checks as they are (a cache of the query's own 16-bit type without
// k_scale), or the fp8 one, which names the formats in its refusals.
bool takes_16_bit_operator(at::ScalarType q_dtype, at::ScalarType kcache_dtype, int64_t row,
                           bool has_k_scale);

// The fp8 attention operator's classification of a cache.
Cache_choice fp8_attention_cache(const Key_cache_meta& meta);

// Sparse attention's refusal of the query's dtype, then its classification
// of the cache.
std::string sparse_query_refusal(at::ScalarType q_dtype);
Cache_choice sparse_attention_cache(at::ScalarType kcache_dtype, int64_t row);

// The writer's classification of a cache.
Cache_choice writer_cache(at::ScalarType kcache_dtype, int64_t row);
