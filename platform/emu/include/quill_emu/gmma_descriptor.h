// Shared-memory matrix descriptors of wgmma, decoded as the hardware reads
// them: which shared-window byte holds each element of a 16-bit operand of
// one instruction (M or N rows by 16 columns of K).
//
// The canonical layouts (CuTe: make_gmma_desc), in 16-byte chunks of 8
// elements, with W = 1, 2, 4, 8 chunks per swizzle row for interleave, 32-,
// 64- and 128-byte swizzle. Chunk offsets, for row r = 8 r1 + r0 (or, in
// MN-major, row chunk c = W c1 + c0) and column chunk or column k = 8 k1 + k0:
//   K-major,  interleave: r0 + r1 SBO + k1 LBO
//   K-major,  swizzled:   r0 W + r1 SBO + k1           (LBO unused)
//   MN-major, interleave: c SBO + k0 + k1 LBO
//   MN-major, swizzled:   c0 + c1 LBO + k0 W + k1 SBO
// The swizzle then XORs address bits 4..6 with the row phase (bits 7..9) for
// 128-byte, 4..5 with 7..8 for 64-byte, 4 with 7 for 32-byte. The hardware
// counts the phase from the start address, plus the base offset: a start
// not aligned to the pattern repeat (1024, 512, 256 bytes) reads data
// swizzled by absolute address only with base offset (start >> 7) & 7, as
// the PTX ISA prescribes; CuTe aligns its tiles and leaves it 0.
#pragma once

#include <cstdint>

#include "quill_emu/gmma.h"

namespace quill_emu::gmma {

enum class Swizzle : std::uint8_t { none = 0, bytes128 = 1, bytes64 = 2, bytes32 = 3 };

struct Descriptor {
  std::uint32_t start;           // byte address in the shared window
  std::uint32_t leading_offset;  // bytes
  std::uint32_t stride_offset;   // bytes
  std::uint32_t base_offset;     // pattern phase of a start not aligned to the repeat
  Swizzle swizzle;
};

// Bits 0-13 start >> 4, 16-29 leading byte offset >> 4, 32-45 stride byte
// offset >> 4, 49-51 base offset, 62-63 swizzle.
Descriptor decode_descriptor(std::uint64_t bits);

// Byte address of element (row, column) of the operand, row < M or N,
// column < 16, 16-bit elements.
std::uint32_t element_address(const Descriptor& descriptor, Major major, int row, int column);

// Reads the rows x 16 operand out of the shared window (whose first
// `window_bytes` bytes the block owns) as floats: element (row, column) goes
// to out[row * row_stride + column * column_stride], negated when asked. A
// byte outside the block's shared memory is a device fault.
void read_operand(std::uint64_t descriptor, Major major, Element_type type, bool negate, int rows,
                  const std::uint8_t* window, std::uint32_t window_bytes, float* out,
                  int row_stride, int column_stride);

float to_float(Element_type type, std::uint16_t bits);

// The shared addresses of the 16-byte chunks that read_operand reads, in its
// order, into `out` (2 rows chunks); returns their count.
int operand_chunks(std::uint64_t descriptor, Major major, int rows, std::uint32_t* out);

}  // namespace quill_emu::gmma
