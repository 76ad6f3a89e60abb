// Host entry point of the merge of attention results over disjoint key sets:
// argument checks, the results, and the merge launches (one for up to
// kMaxMergeParts parts; rounds through float32 partial results for more).
// Nothing here waits for the device or reads device memory.

#include <torch/types.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "api/checks.h"
#include "merge/merge.h"
#include "quill_platform/torch_device.h"
#include "torch_binding.h"

namespace {

Merge_element merge_element(at::ScalarType dtype) {
  switch (dtype) {
    case at::kBFloat16:
      return Merge_element::kBf16;
    case at::kHalf:
      return Merge_element::kFp16;
    default:
      return Merge_element::kFloat32;
  }
}

// One part of a round: its tensors, kept alive and named for the device.
struct Part {
  at::Tensor out;  // [batch, seqlen_q, num_heads, head_size]
  at::Tensor lse;  // [batch, num_heads, seqlen_q]
  std::string out_name;
  std::string lse_name;
};

// Merges `parts` (at most kMaxMergeParts) into fresh results of `dtype`:
// out [batch, seqlen_q, num_heads, head_size] and lse [batch, seqlen_q,
// num_heads], both contiguous.
Part merge_round(const std::vector<Part>& parts, at::ScalarType dtype, const std::string& name) {
  const at::Tensor& first = parts.front().out;
  const int64_t batch_size = first.size(0);
  const int64_t seqlen_q = first.size(1);
  const int64_t num_heads = first.size(2);
  const int64_t head_size = first.size(3);
  Part merged;
  merged.out = torch::empty(first.sizes(), first.options().dtype(dtype));
  merged.lse = torch::empty({batch_size, seqlen_q, num_heads}, first.options().dtype(at::kFloat));
  merged.out_name = name + " out";
  merged.lse_name = name + " lse";

  Merge_params params = {};
  const int64_t element_size = first.element_size();
  const int64_t vector = kVectorBytes / element_size;
  bool vectorised = head_size % vector == 0;
  params.num_parts = static_cast<int32_t>(parts.size());
  for (size_t k = 0; k < parts.size(); ++k) {
    const at::Tensor& out = parts[k].out;
    const at::Tensor& lse = parts[k].lse;
    Merge_part& part = params.parts[k];
    part.out_ptr = out.data_ptr();
    part.lse_ptr = lse.data_ptr<float>();
    part.out_batch_stride = out.stride(0);
    part.out_row_stride = out.stride(1);
    part.out_head_stride = out.stride(2);
    part.lse_batch_stride = lse.stride(0);
    part.lse_head_stride = lse.stride(1);
    part.lse_row_stride = lse.stride(2);
    // Every part has the dtype of the first.
    vectorised =
        vectorised && is_16_byte_aligned(out.data_ptr()) && misaligned_stride_dim(out, 3) < 0;
  }
  params.input = merge_element(first.scalar_type());
  params.output = merge_element(dtype);
  params.out_ptr = merged.out.data_ptr();
  params.lse_ptr = merged.lse.data_ptr<float>();
  params.batch_size = static_cast<int32_t>(batch_size);
  params.seqlen_q = static_cast<int32_t>(seqlen_q);
  params.num_heads = static_cast<int32_t>(num_heads);
  params.head_size = static_cast<int32_t>(head_size);
  params.vector_elements = vectorised ? static_cast<int32_t>(vector) : 1;

  std::vector<std::unique_ptr<quill_platform::Device_memory_scope>> device_memory;
  for (const Part& part : parts) {
    device_memory.push_back(std::make_unique<quill_platform::Device_memory_scope>(
        std::initializer_list<quill_platform::Named_tensor>{{part.out_name.c_str(), part.out},
                                                            {part.lse_name.c_str(), part.lse}}));
  }
  const quill_platform::Device_memory_scope results{{merged.out_name.c_str(), merged.out},
                                                    {merged.lse_name.c_str(), merged.lse}};
  check_launched(merge_attention_states_func(params, quill_platform::current_stream()));
  quill_platform::check_device_errors();
  return merged;
}

// The call's own limits, before any tensor is looked at.
void check_call(at::TensorList outs, at::TensorList lses) {
  TORCH_CHECK(!outs.empty(), "merge_attention_states needs at least one part, got none");
  TORCH_CHECK(outs.size() == lses.size(), "outs and lses must hold as many tensors, got ",
              outs.size(), " and ", lses.size());
  check_sm90("merge_attention_states");
  for (size_t k = 0; k < outs.size(); ++k) {
    TORCH_CHECK(quill_platform::is_device_tensor(outs[k]), "outs[", k, "] must be on ",
                quill_platform::kDeviceName);
    TORCH_CHECK(quill_platform::is_device_tensor(lses[k]), "lses[", k, "] must be on ",
                quill_platform::kDeviceName);
  }
}

// outs[0] sets the shape and dtype every part must have.
void check_first_part(const at::Tensor& first) {
  TORCH_CHECK(first.dim() == 4,
              "outs[0] must have shape (batch_size, seqlen_q, num_heads, head_size), got ",
              first.sizes());
  const auto dtype = first.scalar_type();
  TORCH_CHECK(dtype == at::kBFloat16 || dtype == at::kHalf || dtype == at::kFloat,
              "outs must have dtype bfloat16, float16 or float32, got ", dtype);
  constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();
  TORCH_CHECK(first.size(0) <= kMax32 && first.size(1) <= kMax32 && first.size(2) <= kMax32 &&
                  first.size(3) <= kMax32,
              "outs' sizes must be at most 2^31 - 1 each, got ", first.sizes());
}

// Part k against outs[0]: shape, dtype, a unit stride for the vectors, the
// log-sum-exp in the attention's layout, and one device for all.
void check_part(const at::Tensor& first, const at::Tensor& out, const at::Tensor& lse, size_t k) {
  const int64_t batch_size = first.size(0);
  const int64_t seqlen_q = first.size(1);
  const int64_t num_heads = first.size(2);
  const int64_t head_size = first.size(3);
  TORCH_CHECK(out.sizes() == first.sizes(), "outs[", k, "] must have the shape of outs[0], ",
              first.sizes(), ", got ", out.sizes());
  TORCH_CHECK(out.scalar_type() == first.scalar_type(), "outs[", k,
              "] must have the dtype of outs[0], ", first.scalar_type(), ", got ",
              out.scalar_type());
  TORCH_CHECK(out.stride(3) == 1 || head_size <= 1,
              "Input tensor must have contiguous last dimension\nouts[", k, "] has stride ",
              out.stride(3), " in its last dimension; pass outs[", k, "].contiguous()");
  TORCH_CHECK(lse.scalar_type() == at::kFloat, "lses[", k, "] must have dtype float32, got ",
              lse.scalar_type());
  TORCH_CHECK(lse.dim() == 3 && lse.size(0) == batch_size && lse.size(1) == num_heads &&
                  lse.size(2) == seqlen_q,
              "lses[", k, "] must have shape (batch_size, num_heads, seqlen_q) = (", batch_size,
              ", ", num_heads, ", ", seqlen_q, "), the attention's softmax_lse, got ", lse.sizes());
  for (const at::Tensor* tensor : {&out, &lse}) {
    TORCH_CHECK(tensor->device() == first.device(),
                "all tensors must be on the device of outs[0], ", first.device(), ", got one on ",
                tensor->device());
  }
}

// More parts than a launch takes are merged in groups into float32 results
// (exact to float32 rounding, as the merge is associative), then those, until
// one launch is left.
Part merge_in_rounds(std::vector<Part> parts, at::ScalarType dtype) {
  int round = 0;
  while (parts.size() > static_cast<size_t>(kMaxMergeParts)) {
    std::vector<Part> next;
    for (size_t begin = 0; begin < parts.size(); begin += kMaxMergeParts) {
      const size_t end = std::min(parts.size(), begin + kMaxMergeParts);
      std::vector<Part> group(parts.begin() + begin, parts.begin() + end);
      Part partial =
          merge_round(group, at::kFloat,
                      "partial merge " + std::to_string(round) + "." + std::to_string(next.size()));
      partial.lse = partial.lse.transpose(1, 2);
      next.push_back(std::move(partial));
    }
    parts = std::move(next);
    ++round;
  }
  return merge_round(parts, dtype, "merged");
}

}  // namespace

std::vector<at::Tensor> merge_attention_states(at::TensorList outs, at::TensorList lses) {
  quill_platform::check_device_errors();
  check_call(outs, lses);
  const at::Tensor& first = outs[0];
  check_first_part(first);
  for (size_t k = 0; k < outs.size(); ++k) check_part(first, outs[k], lses[k], k);

  const int64_t batch_size = first.size(0);
  const int64_t seqlen_q = first.size(1);
  const int64_t num_heads = first.size(2);
  if (batch_size * seqlen_q * num_heads == 0) {
    const auto lse_options = first.options().dtype(at::kFloat);
    return {torch::empty(first.sizes(), first.options()),
            torch::empty({batch_size, seqlen_q, num_heads}, lse_options).transpose(1, 2)};
  }

  quill_platform::Device_guard device_guard{first.device()};
  std::vector<Part> parts;
  for (size_t k = 0; k < outs.size(); ++k) {
    const std::string index = std::to_string(k);
    parts.push_back(Part{outs[k], lses[k], "outs[" + index + "]", "lses[" + index + "]"});
  }
  const Part merged = merge_in_rounds(std::move(parts), first.scalar_type());
  return {merged.out, merged.lse.transpose(1, 2)};
}
