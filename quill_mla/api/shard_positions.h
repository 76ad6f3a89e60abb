// The optional arguments of a call over one shard of each sequence's cache
// (context parallelism): where the keys of the cache are in the whole
// sequence, which the causal mask needs (see Quill_fwd_mla_params).
#pragma once

#include <torch/types.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "api/checks.h"
#include "quill_platform/torch_device.h"

struct Shard_positions {
  // int32 [batch]: the whole sequences' key lengths; none: the cache's own.
  std::optional<at::Tensor> seqlens_k_global;
  // Key j of a sequence is token j * stride + offset[b]; no offsets: 0.
  int64_t stride = 1;
  std::optional<at::Tensor> offset;

  // Today's call: the cache is the whole sequence.
  bool whole() const { return !seqlens_k_global.has_value() && stride == 1 && !offset.has_value(); }
};

// One per-sequence argument: int32 [batch_size], contiguous, on the query's
// device.
inline void check_shard_tensor(const at::Tensor& t, const char* name, const at::Tensor& q,
                               int64_t batch_size) {
  check_on_call_device(t, name);
  TORCH_CHECK(t.device() == q.device(), "all tensors must be on the query's device ", q.device(),
              ", got one on ", t.device());
  TORCH_CHECK(t.scalar_type() == at::kInt, name, " must have dtype int32\n", name, " has dtype ",
              t.scalar_type(), "; pass ", name, ".to(torch.int32)");
  TORCH_CHECK(t.dim() == 1 && t.size(0) == batch_size, name, " must have shape (batch_size)\n",
              name, " has shape ", t.sizes(), " for a batch of ", batch_size,
              " sequences; pass one value per sequence");
  TORCH_CHECK(t.is_contiguous(), name, " must be contiguous");
}

inline void check_shard_positions(const Shard_positions& shard, const at::Tensor& q,
                                  int64_t batch_size) {
  TORCH_CHECK(shard.stride >= 1 && shard.stride <= std::numeric_limits<int32_t>::max(),
              "kv_shard_stride must be at least 1, got ", shard.stride,
              " (and at most 2^31 - 1): key j of the cache is token j * kv_shard_stride + "
              "kv_shard_offset of the whole sequence");
  if (shard.seqlens_k_global.has_value()) {
    check_shard_tensor(*shard.seqlens_k_global, "seqlens_k_global", q, batch_size);
  }
  if (shard.offset.has_value()) check_shard_tensor(*shard.offset, "kv_shard_offset", q, batch_size);
}
