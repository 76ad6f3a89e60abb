// The classifications of a key cache by the table of api/cache_formats.h,
// with the refusals of each operator family.

#include "api/cache_formats.h"

#include <algorithm>
#include <vector>

#include "common/params.h"
#include "torch_binding.h"

namespace {

// The summaries of one family (null: a format it does not serve) after
// `prefix`, `separator` between them and `last` before the last.
std::string served_list(const char* prefix, const char* Cache_format_entry::*summary,
                        const char* separator, const char* last) {
  std::vector<const char*> items;
  for (const Cache_format_entry& entry : kCacheFormats) {
    if (entry.*summary != nullptr) items.push_back(entry.*summary);
  }
  std::string list = prefix;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) list += i + 1 == items.size() ? last : separator;
    list += items[i];
  }
  return list;
}

// What each family serves, named by its refusals; made once, on first use.
const std::string& attention_formats() {
  static const std::string list =
      served_list("supported key caches: ", &Cache_format_entry::attention_summary, "; ", "; ");
  return list;
}
const std::string& sparse_formats() {
  static const std::string list =
      served_list("sparse attention serves a bf16 query over ", &Cache_format_entry::sparse_summary,
                  ", or over ", ", or over ");
  return list;
}
const std::string& writer_formats() {
  static const std::string list =
      served_list("the writer serves ", &Cache_format_entry::writer_summary, ", ", " and ");
  return list;
}

bool holds(const std::array<at::ScalarType, 2>& dtypes, at::ScalarType dtype) {
  return std::find(dtypes.begin(), dtypes.end(), dtype) != dtypes.end();
}

Cache_choice refused(std::string message) { return {Kv_cache_format::k16Bit, std::move(message)}; }

}  // namespace

const Cache_format_entry* find_cache_format(at::ScalarType dtype, int64_t row) {
  for (const Cache_format_entry& entry : kCacheFormats) {
    if (entry.row == row && holds(entry.key_dtypes, dtype)) return &entry;
  }
  return nullptr;
}

const Cache_format_entry& cache_format_entry(Kv_cache_format format) {
  const auto* entry = std::find_if(std::begin(kCacheFormats), std::end(kCacheFormats),
                                   [format](const auto& e) { return e.format == format; });
  TORCH_CHECK(entry != std::end(kCacheFormats), "no such cache format");
  return *entry;
}

bool takes_16_bit_operator(at::ScalarType q_dtype, at::ScalarType kcache_dtype, int64_t row,
                           bool has_k_scale) {
  // A cache of the query's own dtype too: a float32 query and cache are
  // refused for the query's dtype, in the order of the 16-bit checks; a
  // 16-bit dtype with grouped rows is refused with the list of formats.
  const bool same_dtype =
      holds(cache_format_entry(Kv_cache_format::k16Bit).key_dtypes, kcache_dtype) ||
      kcache_dtype == q_dtype;
  return !has_k_scale && same_dtype && row != kFp8GroupedRowBytes;
}

Cache_choice fp8_attention_cache(const Key_cache_meta& m) {
  const Cache_format_entry* entry = find_cache_format(m.kcache_dtype, m.row);
  const bool has_k_scale = m.k_scale_dtype.has_value();
  if (entry != nullptr && entry->format != Kv_cache_format::k16Bit) {
    if (entry->k_scale == K_scale_rule::kRequired) {
      if (!has_k_scale) return refused(c10::str(entry->k_scale_refusal, "; ", attention_formats()));
      if (*m.k_scale_dtype != at::kFloat || m.k_scale_numel != 1 ||
          *m.k_scale_device != m.kcache_device) {
        return refused(c10::str("k_scale must be a 1-element float32 tensor on the cache's device ",
                                m.kcache_device, ", got ", *m.k_scale_dtype, " of ",
                                m.k_scale_numel, " elements on ", *m.k_scale_device, "; ",
                                attention_formats()));
      }
    } else if (has_k_scale) {
      return refused(c10::str(entry->k_scale_refusal, "; ", attention_formats()));
    }
    if (!holds(entry->query_dtypes, m.q_dtype)) {
      return refused(
          c10::str(entry->query_refusal, ", got ", m.q_dtype, "; ", attention_formats()));
    }
    return {entry->format, ""};
  }
  // A cache the 16-bit operator serves, given a scale: the remedy is to drop
  // the scale, as the writer says.
  if (entry != nullptr && has_k_scale) {
    return refused(c10::str(
        "k_scale applies to the flat fp8 cache only (a ", m.kcache_dtype, " cache of ", kHeadSize,
        " channels holds the keys as they are): pass None; ", attention_formats()));
  }
  return refused(c10::str("kcache of dtype ", m.kcache_dtype, " with ", m.row,
                          " channels per token is not a key-cache format the kernels serve (query ",
                          m.q_dtype, (has_k_scale ? ", with k_scale" : ""), "); ",
                          attention_formats()));
}

std::string sparse_query_refusal(at::ScalarType q_dtype) {
  if (q_dtype == at::kBFloat16) return "";
  return c10::str("q must have dtype bfloat16, got ", q_dtype, "; ", sparse_formats());
}

Cache_choice sparse_attention_cache(at::ScalarType kcache_dtype, int64_t row) {
  const Cache_format_entry* entry = find_cache_format(kcache_dtype, row);
  // A 16-bit cache holds the query's own dtype, which is bf16 here.
  if (entry != nullptr && entry->sparse &&
      (entry->format != Kv_cache_format::k16Bit || kcache_dtype == at::kBFloat16)) {
    return {entry->format, ""};
  }
  return refused(c10::str("kcache of dtype ", kcache_dtype, " with ", row,
                          " channels per token is not a cache format of sparse attention; ",
                          sparse_formats()));
}

Cache_choice writer_cache(at::ScalarType kcache_dtype, int64_t row) {
  const Cache_format_entry* entry = find_cache_format(kcache_dtype, row);
  if (entry != nullptr) return {entry->format, ""};
  return refused(c10::str("kcache of dtype ", kcache_dtype, " with rows of ", row,
                          " elements is not served: ", writer_formats()));
}

std::string cache_refusal(const std::string& operator_name, at::ScalarType q_dtype,
                          at::ScalarType kcache_dtype, int64_t row, at::Device kcache_device,
                          std::optional<at::ScalarType> k_scale_dtype, int64_t k_scale_numel,
                          std::optional<at::Device> k_scale_device) {
  if (operator_name == "mha_fwd_kvcache_mla") {
    if (takes_16_bit_operator(q_dtype, kcache_dtype, row, k_scale_dtype.has_value())) return "";
    return fp8_attention_cache({q_dtype, kcache_dtype, row, kcache_device, k_scale_dtype,
                                k_scale_numel, k_scale_device})
        .refusal;
  }
  TORCH_CHECK(operator_name == "mha_fwd_sparse_kvcache_mla", "no cache check of an operator ",
              operator_name);
  const std::string query = sparse_query_refusal(q_dtype);
  return query.empty() ? sparse_attention_cache(kcache_dtype, row).refusal : query;
}
