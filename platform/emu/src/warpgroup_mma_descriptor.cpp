// Matrix descriptors of wgmma: from the 64-bit descriptor to the shared
// bytes of every operand element (see quill_emu/gmma_descriptor.h).

#include <cstring>

#include "quill_emu/execution.h"
#include "quill_emu/gmma_descriptor.h"

namespace quill_emu::gmma {
namespace {

// The canonical layouts of quill_emu/gmma_descriptor.h in one form: with W
// chunks per swizzle row (1 without swizzle), K-major chunk (row, k1) lies at
//   r0 16 W + r1 SBO + k1 (16 if swizzled, else LBO)
// and MN-major chunk (c, k) at
//   (c % W) 16 + (c / W) (LBO if swizzled, else SBO) + k0 16 W
//     + k1 (SBO if swizzled, else LBO).
struct Chunk_walk {
  std::uint32_t start;
  std::uint32_t row_pitch;    // 16 W
  std::uint32_t chunks;       // W
  std::uint32_t group_pitch;  // rows 8 apart (K-major), row chunks W apart (MN-major)
  std::uint32_t k1_pitch;     // columns 8 apart
  std::uint32_t phase_mask;   // W - 1
  std::uint32_t base_offset;
  Major major;

  Chunk_walk(const Descriptor& d, Major m) : start(d.start), base_offset(d.base_offset), major(m) {
    switch (d.swizzle) {
      case Swizzle::bytes128:
        chunks = 8;
        break;
      case Swizzle::bytes64:
        chunks = 4;
        break;
      case Swizzle::bytes32:
        chunks = 2;
        break;
      case Swizzle::none:
        chunks = 1;
        break;
    }
    const bool swizzled = d.swizzle != Swizzle::none;
    row_pitch = 16 * chunks;
    phase_mask = chunks - 1;
    if (major == Major::k) {
      group_pitch = d.stride_offset;
      k1_pitch = swizzled ? 16 : d.leading_offset;
    } else {
      group_pitch = swizzled ? d.leading_offset : d.stride_offset;
      k1_pitch = swizzled ? d.stride_offset : d.leading_offset;
    }
  }

  // Offset from the start of the chunk holding element (row, column), before
  // the swizzle.
  std::uint32_t offset(int row, int column) const {
    if (major == Major::k) {
      return row % 8 * row_pitch + row / 8 * group_pitch + column / 8 * k1_pitch;
    }
    const std::uint32_t c = row / 8;
    return c % chunks * 16 + c / chunks * group_pitch + column % 8 * row_pitch +
           column / 8 * k1_pitch;
  }

  // The swizzle XORs the chunk bits with the row phase, counted from the
  // start address plus the base offset.
  std::uint32_t address(int row, int column) const {
    const std::uint32_t o = offset(row, column);
    const std::uint32_t phase = ((o >> 7) + base_offset) & phase_mask;
    return (start + o) ^ (phase << 4);
  }
};

float bits_to_float(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

Descriptor decode_descriptor(std::uint64_t bits) {
  Descriptor d;
  d.start = static_cast<std::uint32_t>(bits & 0x3fff) << 4;
  d.leading_offset = static_cast<std::uint32_t>(bits >> 16 & 0x3fff) << 4;
  d.stride_offset = static_cast<std::uint32_t>(bits >> 32 & 0x3fff) << 4;
  d.base_offset = static_cast<std::uint32_t>(bits >> 49 & 0x7);
  d.swizzle = static_cast<Swizzle>(bits >> 62 & 0x3);
  return d;
}

std::uint32_t element_address(const Descriptor& descriptor, Major major, int row, int column) {
  const int element = major == Major::k ? column % 8 : row % 8;
  return Chunk_walk(descriptor, major).address(row, column) + 2 * element;
}

namespace {

template <Element_type type>
float convert(std::uint16_t bits) {
  if constexpr (type == Element_type::bf16) {
    return bits_to_float(std::uint32_t{bits} << 16);
  } else {
    const std::uint32_t sign = std::uint32_t{bits & 0x8000u} << 16;
    const std::uint32_t magnitude = bits & 0x7fffu;
    if (magnitude >= 0x7c00u) return bits_to_float(sign | 0x7f800000u | (magnitude & 0x3ffu) << 13);
    if (magnitude >= 0x0400u) return bits_to_float(sign | (magnitude + ((127 - 15) << 10)) << 13);
    // Subnormal: magnitude * 2^-24, exact in float.
    const float value = static_cast<float>(magnitude) * 0x1p-24f;
    return sign ? -value : value;
  }
}

template <Element_type type>
void read_chunks(std::uint64_t descriptor, Major major, bool negate, int rows,
                 const std::uint8_t* window, std::uint32_t window_bytes, float* out, int row_stride,
                 int column_stride) {
  const Chunk_walk walk(decode_descriptor(descriptor), major);
  // Each chunk holds 8 consecutive columns of one row (K-major) or 8
  // consecutive rows of one column (MN-major); the swizzle moves whole chunks.
  const int row_step = major == Major::k ? 1 : 8;
  const int column_step = major == Major::k ? 8 : 1;
  const int along = major == Major::k ? column_stride : row_stride;
  const float sign = negate ? -1.0f : 1.0f;
  for (int row = 0; row < rows; row += row_step) {
    for (int column = 0; column < 16; column += column_step) {
      const std::uint32_t address = walk.address(row, column);
      if (address + 16 > window_bytes) {
        device_fault(
            cudaErrorIllegalAddress,
            "wgmma operand chunk at shared address 0x%x (descriptor 0x%016llx, row %d, column "
            "%d) lies outside the block's %u bytes of shared memory",
            address, static_cast<unsigned long long>(descriptor), row, column, window_bytes);
      }
      std::uint16_t chunk[8];
      std::memcpy(chunk, window + address, sizeof chunk);
      float* target = out + row * row_stride + column * column_stride;
      for (int e = 0; e < 8; ++e) target[e * along] = sign * convert<type>(chunk[e]);
    }
  }
}

}  // namespace

float to_float(Element_type type, std::uint16_t bits) {
  return type == Element_type::bf16 ? convert<Element_type::bf16>(bits)
                                    : convert<Element_type::f16>(bits);
}

int operand_chunks(std::uint64_t descriptor, Major major, int rows, std::uint32_t* out) {
  const Chunk_walk walk(decode_descriptor(descriptor), major);
  const int row_step = major == Major::k ? 1 : 8;
  const int column_step = major == Major::k ? 8 : 1;
  int count = 0;
  for (int row = 0; row < rows; row += row_step) {
    for (int column = 0; column < 16; column += column_step)
      out[count++] = walk.address(row, column);
  }
  return count;
}

void read_operand(std::uint64_t descriptor, Major major, Element_type type, bool negate, int rows,
                  const std::uint8_t* window, std::uint32_t window_bytes, float* out,
                  int row_stride, int column_stride) {
  if (type == Element_type::bf16) {
    read_chunks<Element_type::bf16>(descriptor, major, negate, rows, window, window_bytes, out,
                                    row_stride, column_stride);
  } else {
    read_chunks<Element_type::f16>(descriptor, major, negate, rows, window, window_bytes, out,
                                   row_stride, column_stride);
  }
}

}  // namespace quill_emu::gmma
