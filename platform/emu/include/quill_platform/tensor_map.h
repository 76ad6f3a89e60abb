// Tensor maps for host code: the description checked and kept in the map
// (quill_emu/tensor_map.h).
#pragma once

#include <string>

#include "quill_emu/tensor_map.h"
#include "quill_platform/tensor_map_description.h"

namespace quill_platform {

using Tensor_map = ::quill_emu::Tensor_map;

inline std::string encode_tensor_map(const Tensor_map_description& description, Tensor_map* map) {
  return ::quill_emu::encode_tensor_map(description, map);
}

}  // namespace quill_platform
