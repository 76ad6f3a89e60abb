// The warp-collective 8x8 matrix store (stmatrix.sync.aligned.m8n8) of the
// emulated device, behind the CuTe atoms of quill_platform/stmatrix.h.
#pragma once

#include <cstdint>

namespace quill_emu {

// One lane's part of `stmatrix.sync.aligned.m8n8.x{count}{.trans}.shared.b16`.
// Every lane of the warp must call it with the same count and transposition:
// - registers[j] holds row lane / 4, columns 2 (lane % 4) and 2 (lane % 4) + 1
//   of matrix j (low half first);
// - row_address is the address of row lane % 8 of matrix lane / 8 (16 bytes,
//   16-byte aligned, in the block's shared memory); lanes 8 * count and up
//   supply none, so theirs is never looked at;
// - with `transposed`, row r of matrix j receives column r.
// Returns when the whole warp's stores are done. Misaligned or non-shared
// row addresses and lanes that do not take part are device faults.
void store_matrices(int count, bool transposed, const void* row_address,
                    const std::uint32_t* registers);

}  // namespace quill_emu
