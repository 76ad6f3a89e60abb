// The cache writer's launcher: stores the latent and rotary key channels of
// new tokens into their slots of a paged key cache, in one of the cache row
// formats of common/kv_cache_format.h.
#pragma once

#include <cstdint>

#include "common/kv_cache_format.h"
#include "common/launch_status.h"
#include "quill_platform/runtime.h"

inline constexpr int kKvLatentChannels = 512;
inline constexpr int kKvRopeChannels = 64;
// Tokens per page the writer serves: powers of two up to this.
inline constexpr int kMaxWritePageBlockSize = 256;

// The element type of kv_latent and k_rope.
enum class Kv_input_type : int32_t { kBf16 = 0, kFp16 = 1 };

// Plain record, passed by value to the kernel. Input strides count 2-byte
// elements; cache strides count bytes, as the cache's element type depends
// on its format. Every pointer and every stride the kernel applies is a
// whole number of 16-byte vectors.
struct Kv_cache_write_params {
  const void* kv_latent_ptr;  // [num_tokens, num_heads, 512]
  const void* k_rope_ptr;     // [num_tokens, num_heads, 64]
  void* kcache_ptr;           // rows of the cache format
  const void* slot_mapping_ptr;
  const float* k_scale_ptr;  // the flat fp8 format's one scale; unused otherwise

  int64_t latent_token_stride;
  int64_t latent_head_stride;
  int64_t rope_token_stride;
  int64_t rope_head_stride;
  int64_t page_stride_bytes;
  int64_t token_stride_bytes;
  int64_t head_stride_bytes;
  int64_t slot_mapping_stride;

  // Slots of the cache, num_blocks x page_block_size: the exclusive bound of
  // the device-side slot check.
  int64_t num_slots;
  int32_t num_tokens;
  int32_t num_heads;
  int32_t page_shift;  // log2(page_block_size)
  bool slot_mapping_is_int64;
};

// Queues the writer kernel on `stream`: one warp per (token, head), tokens
// with slot -1 skipped, any other slot outside [0, num_slots) a device-side
// check failure. Returns why not when the record breaks the kernel's
// requirements (inputs it cannot read in 16-byte vectors, say: nothing is
// queued) or the launch is refused; never waits for the device.
Launch_status write_kv_cache_func(const Kv_cache_write_params& params, Kv_cache_format format,
                                  Kv_input_type input_type, cudaStream_t stream);
