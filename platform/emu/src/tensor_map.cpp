// Tensor maps of the emulated device: the checked description's fields kept
// in the 128-byte object, behind a tag that tells an encoded map from any
// other bytes.

#include "quill_emu/tensor_map.h"

#include <cstring>

namespace quill_emu {
namespace {

using quill_platform::Tensor_map_description;

constexpr std::uint32_t kTag = 0x544D4150u;  // "TMAP"

// The layout is copied byte for byte into the opaque map and back, so encode_tensor_map and
// decode_tensor_map must agree on every member. Array entries past the rank stay zero.
struct Fields {
  std::uint32_t tag;
  std::uint8_t type;
  std::uint8_t rank;
  std::uint8_t swizzle;
  std::uint8_t oob_fill;
  std::uint8_t l2_promotion;
  std::uint8_t element_strides[quill_platform::kTensorMapMaxRank];
  std::uint16_t box[quill_platform::kTensorMapMaxRank];
  std::uint64_t address;
  std::uint64_t dims[quill_platform::kTensorMapMaxRank];
  // One entry fewer than the rank limit: strides[d - 1] belongs to dimension d, and dimension 0
  // has none. A rank 3 map fills strides[0] and strides[1].
  std::uint64_t strides[quill_platform::kTensorMapMaxRank - 1];
};
static_assert(sizeof(Fields) <= sizeof(Tensor_map), "the fields fit the hardware's 128 bytes");

}  // namespace

// Returns an empty string on success, otherwise the problem's text with the map left untouched.
std::string encode_tensor_map(const Tensor_map_description& description, Tensor_map* map) {
  std::string problem = quill_platform::tensor_map_problem(description);
  if (!problem.empty()) return problem;
  if (description.interleave != quill_platform::Tensor_map_interleave::none) {
    return "tensor map: interleave " +
           std::to_string(quill_platform::tensor_map_interleave_bytes(description.interleave)) +
           " B is not modelled by the emulated device";
  }
  Fields fields{};
  fields.tag = kTag;
  fields.type = static_cast<std::uint8_t>(description.type);
  fields.rank = static_cast<std::uint8_t>(description.rank);
  fields.swizzle = static_cast<std::uint8_t>(description.swizzle);
  fields.oob_fill = static_cast<std::uint8_t>(description.oob_fill);
  fields.l2_promotion = static_cast<std::uint8_t>(description.l2_promotion);
  fields.address = reinterpret_cast<std::uintptr_t>(description.address);
  for (int d = 0; d < description.rank; ++d) {
    fields.element_strides[d] = static_cast<std::uint8_t>(description.element_strides[d]);
    fields.box[d] = static_cast<std::uint16_t>(description.box[d]);
    fields.dims[d] = description.dims[d];
    if (d > 0) fields.strides[d - 1] = description.strides[d - 1];
  }
  // Clearing first gives the bytes beyond Fields a fixed value; the static_assert above keeps the
  // copy inside the object.
  std::memset(map, 0, sizeof *map);
  std::memcpy(map, &fields, sizeof fields);
  return {};
}

// Returns false, with the description untouched, when the tag does not match, as for a zeroed
// object. The other fields are taken as stored.
bool decode_tensor_map(const Tensor_map& map, Tensor_map_description* description) {
  // Copied out, because reading the map through a cast pointer would break the aliasing rules.
  Fields fields;
  std::memcpy(&fields, &map, sizeof fields);
  if (fields.tag != kTag) return false;
  // Interleave is not stored, since encoding accepts only none; it keeps the default of a new
  // description, as do array entries past the rank.
  Tensor_map_description d;
  d.type = static_cast<quill_platform::Tensor_map_type>(fields.type);
  d.rank = fields.rank;
  d.swizzle = static_cast<quill_platform::Tensor_map_swizzle>(fields.swizzle);
  d.oob_fill = static_cast<quill_platform::Tensor_map_oob_fill>(fields.oob_fill);
  d.l2_promotion = static_cast<quill_platform::Tensor_map_l2_promotion>(fields.l2_promotion);
  d.address = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(fields.address));
  for (int i = 0; i < d.rank; ++i) {
    d.element_strides[i] = fields.element_strides[i];
    d.box[i] = fields.box[i];
    d.dims[i] = fields.dims[i];
    if (i > 0) d.strides[i - 1] = fields.strides[i - 1];
  }
  *description = d;
  return true;
}

}  // namespace quill_emu
