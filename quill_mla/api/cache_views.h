// The key cache as the kernels index it, whichever of its two forms the
// caller passed.
#pragma once

#include <torch/types.h>

// [num_blocks, page_block_size, num_heads_k, row]: the 3-dimensional cache
// that engines allocate for MLA's one latent head, [num_blocks,
// page_block_size, row], is one key head. A view, never a copy. The head
// stride of a single head is never applied; it is set to the token stride, so
// that a key and a value view of one cache get the same strides whichever of
// the two forms each came in.
inline at::Tensor with_key_head_dim(const at::Tensor& cache) {
  if (cache.dim() == 3) {
    return cache.as_strided({cache.size(0), cache.size(1), 1, cache.size(2)},
                            {cache.stride(0), cache.stride(1), cache.stride(1), cache.stride(2)},
                            cache.storage_offset());
  }
  if (cache.dim() == 4 && cache.size(2) == 1 && cache.stride(2) != cache.stride(1)) {
    return cache.as_strided(cache.sizes(),
                            {cache.stride(0), cache.stride(1), cache.stride(1), cache.stride(3)},
                            cache.storage_offset());
  }
  return cache;
}
