// Tensor maps on the emulated device: the 128-byte, 64-byte aligned object
// of the hardware, holding the checked description's fields for the tensor
// copies to read.
#pragma once

#include <cstdint>
#include <string>

#include "quill_platform/tensor_map_description.h"

namespace quill_emu {

struct alignas(64) Tensor_map {
  std::uint64_t opaque[16];
};

// Empty on success, else why the map was refused (tensor_map_problem, or a
// mode the emulated device does not model: interleaved layouts).
std::string encode_tensor_map(const quill_platform::Tensor_map_description& description,
                              Tensor_map* map);

// The description a map holds; false if `map` was never encoded.
bool decode_tensor_map(const Tensor_map& map, quill_platform::Tensor_map_description* description);

}  // namespace quill_emu
