// What a tensor map describes, and the rules the hardware sets for it, in one
// host-side record that both builds encode: the CUDA build hands it to the
// driver's cuTensorMapEncodeTiled, the emulated device keeps the fields and
// reads them when a tensor copy names the map. The checks run first on both
// builds, so a bad map is refused with a message naming the field instead of
// the driver's bare CUDA_ERROR_INVALID_VALUE.
//
// The enumerators have the driver's values (CUtensorMapDataType and friends),
// so the CUDA build casts them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace quill_platform {

enum class Tensor_map_type : std::uint8_t {
  uint8 = 0,
  uint16,
  uint32,
  int32,
  uint64,
  int64,
  float16,
  float32,
  float64,
  bfloat16,
  float32_ftz,
  tfloat32,
  tfloat32_ftz,
};

enum class Tensor_map_interleave : std::uint8_t { none = 0, bytes16, bytes32 };
// 32, 64 or 128 bytes: the span whose 16-byte chunks the swizzle permutes.
enum class Tensor_map_swizzle : std::uint8_t { none = 0, bytes32, bytes64, bytes128 };
enum class Tensor_map_l2_promotion : std::uint8_t { none = 0, bytes64, bytes128, bytes256 };
// zeros: elements outside the tensor land as zeros; nan: as NaN (float types).
enum class Tensor_map_oob_fill : std::uint8_t { zeros = 0, nan };

inline constexpr int kTensorMapMaxRank = 5;
inline constexpr std::uint32_t kTensorMapMaxBox = 256;
inline constexpr std::uint32_t kTensorMapMaxElementStride = 8;

struct Tensor_map_description {
  Tensor_map_type type = Tensor_map_type::uint8;
  int rank = 1;
  const void* address = nullptr;  // global memory
  // Sizes in elements, the innermost (contiguous) dimension first.
  std::uint64_t dims[kTensorMapMaxRank] = {};
  // Byte strides of dimensions 1 .. rank-1 (dimension 0 is contiguous).
  std::uint64_t strides[kTensorMapMaxRank - 1] = {};
  // The box one copy moves, in elements, and the traversal step per dimension.
  std::uint32_t box[kTensorMapMaxRank] = {};
  std::uint32_t element_strides[kTensorMapMaxRank] = {1, 1, 1, 1, 1};
  Tensor_map_interleave interleave = Tensor_map_interleave::none;
  Tensor_map_swizzle swizzle = Tensor_map_swizzle::none;
  Tensor_map_l2_promotion l2_promotion = Tensor_map_l2_promotion::none;
  Tensor_map_oob_fill oob_fill = Tensor_map_oob_fill::zeros;
};

inline std::uint32_t tensor_map_element_bytes(Tensor_map_type type) {
  switch (type) {
    case Tensor_map_type::uint8:
      return 1;
    case Tensor_map_type::uint16:
    case Tensor_map_type::float16:
    case Tensor_map_type::bfloat16:
      return 2;
    case Tensor_map_type::uint32:
    case Tensor_map_type::int32:
    case Tensor_map_type::float32:
    case Tensor_map_type::float32_ftz:
    case Tensor_map_type::tfloat32:
    case Tensor_map_type::tfloat32_ftz:
      return 4;
    case Tensor_map_type::uint64:
    case Tensor_map_type::int64:
    case Tensor_map_type::float64:
      return 8;
  }
  return 0;
}

inline bool tensor_map_float_type(Tensor_map_type type) {
  switch (type) {
    case Tensor_map_type::float16:
    case Tensor_map_type::float32:
    case Tensor_map_type::float64:
    case Tensor_map_type::bfloat16:
    case Tensor_map_type::float32_ftz:
    case Tensor_map_type::tfloat32:
    case Tensor_map_type::tfloat32_ftz:
      return true;
    default:
      return false;
  }
}

inline std::uint32_t tensor_map_swizzle_bytes(Tensor_map_swizzle swizzle) {
  switch (swizzle) {
    case Tensor_map_swizzle::bytes32:
      return 32;
    case Tensor_map_swizzle::bytes64:
      return 64;
    case Tensor_map_swizzle::bytes128:
      return 128;
    case Tensor_map_swizzle::none:
      break;
  }
  return 0;
}

inline std::uint32_t tensor_map_interleave_bytes(Tensor_map_interleave interleave) {
  return interleave == Tensor_map_interleave::bytes16   ? 16
         : interleave == Tensor_map_interleave::bytes32 ? 32
                                                        : 0;
}

// Elements one copy moves along dimension `d`: the box traversed with its
// element stride.
inline std::uint32_t tensor_map_box_count(const Tensor_map_description& map, int d) {
  return (map.box[d] + map.element_strides[d] - 1) / map.element_strides[d];
}

// Bytes one copy delivers (and completes on its barrier): every element of
// the box, those filled outside the tensor included.
inline std::uint32_t tensor_map_box_bytes(const Tensor_map_description& map) {
  std::uint32_t bytes = tensor_map_element_bytes(map.type);
  for (int d = 0; d < map.rank; ++d) bytes *= tensor_map_box_count(map, d);
  return bytes;
}

namespace detail {

template <class... Args>
std::string tensor_map_message(const char* format, Args... args) {
  char text[256];
  std::snprintf(text, sizeof text, format, args...);
  return std::string("tensor map: ") + text;
}

}  // namespace detail

// Empty when the description is one the hardware takes, else what is wrong,
// naming the field.
inline std::string tensor_map_problem(const Tensor_map_description& map) {
  using detail::tensor_map_message;
  const std::uint32_t element = tensor_map_element_bytes(map.type);
  if (element == 0) {
    return tensor_map_message("type %d is not a tensor map element type",
                              static_cast<int>(map.type));
  }
  const std::uint32_t interleave = tensor_map_interleave_bytes(map.interleave);
  if (map.interleave > Tensor_map_interleave::bytes32) {
    return tensor_map_message("interleave %d is not an interleave mode",
                              static_cast<int>(map.interleave));
  }
  const int min_rank = interleave != 0 ? 3 : 1;
  if (map.rank < min_rank || map.rank > kTensorMapMaxRank) {
    return tensor_map_message("rank %d is outside %d-%d%s", map.rank, min_rank, kTensorMapMaxRank,
                              interleave != 0 ? " (an interleaved map has rank 3 or more)" : "");
  }
  const std::uint64_t address_alignment = interleave == 32 ? 32 : 16;
  if (map.address == nullptr ||
      reinterpret_cast<std::uintptr_t>(map.address) % address_alignment != 0) {
    return tensor_map_message("global address %p is not %llu-byte aligned", map.address,
                              static_cast<unsigned long long>(address_alignment));
  }
  for (int d = 0; d < map.rank; ++d) {
    if (map.dims[d] == 0 || map.dims[d] > (std::uint64_t{1} << 32)) {
      return tensor_map_message("dimension %d has %llu elements (1 to 2^32)", d,
                                static_cast<unsigned long long>(map.dims[d]));
    }
  }
  const std::uint64_t stride_alignment = interleave == 32 ? 32 : 16;
  for (int d = 1; d < map.rank; ++d) {
    const std::uint64_t stride = map.strides[d - 1];
    if (stride == 0 || stride % stride_alignment != 0 || stride >= (std::uint64_t{1} << 40)) {
      return tensor_map_message(
          "stride of dimension %d is %llu bytes (a multiple of %llu below 2^40)", d,
          static_cast<unsigned long long>(stride),
          static_cast<unsigned long long>(stride_alignment));
    }
  }
  for (int d = 0; d < map.rank; ++d) {
    if (map.box[d] == 0 || map.box[d] > kTensorMapMaxBox) {
      return tensor_map_message("box dimension %d is %u elements (1 to %u)", d, map.box[d],
                                kTensorMapMaxBox);
    }
    if (map.element_strides[d] == 0 || map.element_strides[d] > kTensorMapMaxElementStride) {
      return tensor_map_message("element stride of dimension %d is %u (1 to %u)", d,
                                map.element_strides[d], kTensorMapMaxElementStride);
    }
  }
  const std::uint32_t inner_bytes = map.box[0] * element;
  if (interleave == 0 && inner_bytes % 16 != 0) {
    return tensor_map_message("box dimension 0 spans %u bytes, not a multiple of 16", inner_bytes);
  }
  if (map.swizzle > Tensor_map_swizzle::bytes128) {
    return tensor_map_message("swizzle %d is not a swizzle mode", static_cast<int>(map.swizzle));
  }
  const std::uint32_t span = tensor_map_swizzle_bytes(map.swizzle);
  if (interleave == 0 && span != 0 && inner_bytes > span) {
    return tensor_map_message("swizzle %u B takes an inner box of at most %u bytes, not %u", span,
                              span, inner_bytes);
  }
  if (interleave == 32 && map.swizzle != Tensor_map_swizzle::bytes32) {
    return tensor_map_message("swizzle %u B with interleave 32 B (only 32 B is allowed)", span);
  }
  if (map.l2_promotion > Tensor_map_l2_promotion::bytes256) {
    return tensor_map_message("L2 promotion %d is not a promotion mode",
                              static_cast<int>(map.l2_promotion));
  }
  if (map.oob_fill > Tensor_map_oob_fill::nan) {
    return tensor_map_message("out-of-bounds fill %d is not a fill mode",
                              static_cast<int>(map.oob_fill));
  }
  if (map.oob_fill == Tensor_map_oob_fill::nan && !tensor_map_float_type(map.type)) {
    return tensor_map_message("out-of-bounds fill with NaN needs a floating-point type, not %d",
                              static_cast<int>(map.type));
  }
  return {};
}

}  // namespace quill_platform
