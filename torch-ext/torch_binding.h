// The two operators' host implementations, bound by torch_binding.cpp.
#pragma once

#include <torch/types.h>

#include <optional>
#include <vector>

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, int64_t num_heads_per_head_k,
                                         int64_t num_heads_k);
