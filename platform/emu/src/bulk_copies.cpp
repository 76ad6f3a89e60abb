// Bulk asynchronous copies: the 1-D form and the tensor form, checked, read
// at the issue and queued on their transaction barrier, which lands them.
// Semantics: quill_emu/bulk_copy.h.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "emulator_work.h"
#include "global_access.h"
#include "quill_emu/bulk_copy.h"
#include "quill_emu/device_properties.h"
#include "quill_emu/tensor_map.h"
#include "race_detector.h"
#include "transaction_barriers.h"

namespace quill_emu::detail {
namespace {

using quill_platform::Tensor_map_description;

// Each of the two entry points reduces a copy to a Bulk_copy: a packed image of the source bytes,
// plus the runs of window offsets that those bytes go to. The linear form yields one run, while a
// swizzled tensor box yields one run per 16-byte chunk. Both entry points need the barrier's slot
// before they call issue(), because the slot selects the agent under which the race detector sees
// the writes. Nothing here writes the destination: issue() passes the image and its runs on to the
// queue.
constexpr std::uint32_t kChunkBytes = 16;
constexpr std::uint32_t kTensorDestinationAlignment = 128;

// The destination's offset in the window; the whole `bytes` from it must be
// shared memory the block has.
std::uint32_t destination_offset(const void* destination, std::uint32_t bytes, const char* what,
                                 std::uint32_t alignment) {
  const Block_state& block = current_block();
  const auto* to = static_cast<const std::uint8_t*>(destination);
  if (reinterpret_cast<std::uintptr_t>(to) % alignment != 0) {
    unit_fault(cudaErrorMisalignedAddress, "%s: shared destination %p is not %u-byte aligned", what,
               destination, alignment);
  }
  // A range that ends exactly at static_top passes. The bound is what the block has placed so far,
  // not the full size of the window.
  if (to < block.shared_window || to + bytes > block.shared_window + block.static_top) {
    unit_fault(
        cudaErrorIllegalAddress,
        "%s: shared destination %p (%u bytes) is outside the %zu bytes of shared memory at %p "
        "that the block has",
        what, destination, bytes, block.static_top, static_cast<const void*>(block.shared_window));
  }
  return static_cast<std::uint32_t>(to - block.shared_window);
}

// Compares the source with the whole window of kMaxSharedBytesPerBlock, not just the part in use,
// so a pointer into its unused tail is still reported as shared memory. Ranges that merely touch
// either end of the window do not overlap it. A copy of zero bytes skips the global access check.
void check_global_source(const void* source, std::uint32_t bytes, const char* what) {
  const Block_state& block = current_block();
  const auto* from = static_cast<const std::uint8_t*>(source);
  if (from + bytes > block.shared_window && from < block.shared_window + kMaxSharedBytesPerBlock) {
    unit_fault(cudaErrorIllegalAddress, "%s: source %p is in shared memory, not global memory",
               what, source);
  }
  if (bytes != 0) on_global_access(source, bytes, false, what);
}

// Records the copy with the race detector and queues it on its barrier.
void issue(Bulk_copy copy, int slot, const std::uint64_t* barrier, const void* site) {
  const int issuer = current_thread().context.linear_id;
  copy.agent = bulk_copy_agent(slot);
  const auto barrier_offset = static_cast<std::uint32_t>(
      reinterpret_cast<const std::uint8_t*>(barrier) - current_block().shared_window);
  // The barrier is identified by its offset in the window, the same coordinate that the runs use.
  bulk_copy_issue(issuer, copy.agent, barrier_offset);
  // Each run is reported separately, since a swizzled copy may touch scattered chunks. This has to
  // come before the move below, which gives the runs away.
  for (const Copy_run& run : copy.runs) bulk_copy_write(copy.agent, run.offset, run.bytes, site);
  queue_bulk_copy(slot, std::move(copy));
}

// Window offset `offset` placed by the swizzle of `span` bytes: the 16-byte
// chunk index within a row of the span XORed with the row's index bits.
std::uint32_t swizzled(std::uint32_t offset, std::uint32_t span) {
  // A span of 0 means no swizzle. It has to leave here, because the mask below would wrap around
  // to all ones.
  if (span == 0) return offset;
  const std::uint32_t mask = span / kChunkBytes - 1;  // 7, 3 or 1
  // Only bits 4 to 6 can change, so a chunk stays in its 128-byte row and no two chunks land on
  // the same place. With a span of 64 the mask is 3: offset 416 is in row 3, 3 << 4 is 48, and 416
  // ^ 48 gives 400. The row number counts from the start of the window, not from the copy's
  // destination.
  return offset ^ (((offset >> 7) & mask) << 4);
}

void fill_value(quill_platform::Tensor_map_type type, bool nan, std::uint8_t* element,
                std::uint32_t bytes) {
  // These zeros are the final value unless the map asks for NaN.
  std::memset(element, 0, bytes);
  if (!nan) return;
  using quill_platform::Tensor_map_type;
  switch (type) {
    case Tensor_map_type::float16:
    case Tensor_map_type::bfloat16: {
      // With every exponent and mantissa bit set, this is a NaN in both 16-bit formats, although
      // they divide the bits differently.
      const std::uint16_t bits = 0x7FFF;
      std::memcpy(element, &bits, 2);
      break;
    }
    case Tensor_map_type::float64: {
      const std::uint64_t bits = 0x7FFFFFFFFFFFFFFFull;
      std::memcpy(element, &bits, 8);
      break;
    }
    default: {
      const std::uint32_t bits = 0x7FFFFFFFu;
      std::memcpy(element, &bits, 4);
      break;
    }
  }
}

// The box at `coordinates`, packed innermost first, elements outside the
// tensor filled; the bytes inside are checked as global reads.
std::vector<std::uint8_t> read_box(const Tensor_map_description& map,
                                   const std::int32_t* coordinates, const char* what) {
  const std::uint32_t element = quill_platform::tensor_map_element_bytes(map.type);
  std::uint32_t counts[quill_platform::kTensorMapMaxRank] = {1, 1, 1, 1, 1};
  for (int d = 0; d < map.rank; ++d) counts[d] = quill_platform::tensor_map_box_count(map, d);
  std::vector<std::uint8_t> image(quill_platform::tensor_map_box_bytes(map));
  std::vector<std::uint8_t> fill(element);
  fill_value(map.type, map.oob_fill == quill_platform::Tensor_map_oob_fill::nan, fill.data(),
             element);
  const auto* base = static_cast<const std::uint8_t*>(map.address);
  std::size_t at = 0;
  // Counts through the outer dimensions like an odometer, with dimension 1 turning fastest.
  // Dimension 0 is the inner loop's.
  std::uint32_t index[quill_platform::kTensorMapMaxRank] = {};  // of dims 1.., in the box
  for (;;) {
    // One row of the box: dimension 0 at the outer indices `index`.
    bool inside = true;
    std::uint64_t row_offset = 0;
    for (int d = 1; d < map.rank; ++d) {
      // Widened to 64 bits so that a coordinate near the 32-bit limit cannot overflow when the
      // box's extent is added.
      const std::int64_t x =
          std::int64_t{coordinates[d]} + std::int64_t{index[d]} * map.element_strides[d];
      if (x < 0 || x >= static_cast<std::int64_t>(map.dims[d])) inside = false;
      // strides[d - 1] is the byte stride of dimension d, as dimension 0 steps by the element
      // size. A negative x wraps here, but the sum is used only if the row is inside.
      row_offset += static_cast<std::uint64_t>(x) * map.strides[d - 1];
    }
    // `at` advances for filled elements too, so the image keeps the shape of the box. With dims[0]
    // = 2, a start of -1, a stride of 1 and a count of 4, x runs over -1, 0, 1, 2: fill, two
    // elements read, fill.
    for (std::uint32_t j = 0; j < counts[0]; ++j, at += element) {
      const std::int64_t x =
          std::int64_t{coordinates[0]} + std::int64_t{j} * map.element_strides[0];
      if (!inside || x < 0 || x >= static_cast<std::int64_t>(map.dims[0])) {
        std::memcpy(image.data() + at, fill.data(), element);
        continue;
      }
      const std::uint8_t* source = base + row_offset + static_cast<std::uint64_t>(x) * element;
      // Checked element by element, because strided elements need not be adjacent and the
      // positions outside the tensor must not count as reads.
      on_global_access(source, element, false, what);
      std::memcpy(image.data() + at, source, element);
    }
    // Advances to the next row: a dimension that reaches its count returns to 0 and carries into
    // the next one. A carry out of the last dimension ends the box; at rank 1 that happens after
    // the single row.
    int d = 1;
    for (; d < map.rank; ++d) {
      if (++index[d] < counts[d]) break;
      index[d] = 0;
    }
    if (d >= map.rank) break;
  }
  return image;
}

}  // namespace
}  // namespace quill_emu::detail

namespace quill_emu {

using namespace detail;

void bulk_copy_to_shared(void* shared_destination, const void* global_source, std::uint32_t bytes,
                         std::uint64_t* barrier) {
  const Emulator_work emulator_work;
  // Taken in the entry point itself, where the return address lies in the caller; inside issue()
  // it would point back into this file.
  const void* site = __builtin_return_address(0);
  char what[96];
  std::snprintf(what, sizeof what, "cp.async.bulk of %u bytes", bytes);
  if (bytes % kChunkBytes != 0) {
    unit_fault(cudaErrorMisalignedAddress, "%s: the size is not a multiple of 16", what);
  }
  if (reinterpret_cast<std::uintptr_t>(global_source) % kChunkBytes != 0) {
    unit_fault(cudaErrorMisalignedAddress, "%s: global source %p is not 16-byte aligned", what,
               global_source);
  }
  const std::uint32_t offset = destination_offset(shared_destination, bytes, what, kChunkBytes);
  check_global_source(global_source, bytes, what);
  const int slot = barrier_for_copy(barrier, what);
  Bulk_copy copy;
  copy.bytes = bytes;
  copy.runs.push_back(Copy_run{offset, bytes});
  copy.data.resize(bytes);
  // The bytes are captured now, so later writes to the source do not change what lands. The test
  // keeps memcpy away from the null pointer that an empty vector may return.
  if (bytes != 0) std::memcpy(copy.data.data(), global_source, bytes);
  issue(std::move(copy), slot, barrier, site);
}

void tensor_copy_to_shared(void* shared_destination, const Tensor_map* map, std::uint64_t* barrier,
                           const std::int32_t* coordinates, int count) {
  const Emulator_work emulator_work;
  const void* site = __builtin_return_address(0);
  char what[96];
  std::snprintf(what, sizeof what, "cp.async.bulk.tensor.%dd", count);
  if (reinterpret_cast<std::uintptr_t>(map) % alignof(Tensor_map) != 0) {
    unit_fault(cudaErrorMisalignedAddress, "%s: tensor map %p is not 64-byte aligned", what,
               static_cast<const void*>(map));
  }
  quill_platform::Tensor_map_description description;
  if (!decode_tensor_map(*map, &description)) {
    unit_fault(cudaErrorIllegalInstruction, "%s: %p holds no encoded tensor map", what,
               static_cast<const void*>(map));
  }
  // read_box takes one coordinate per dimension of the map, so the rank has to match the number
  // the caller passed.
  if (description.rank != count) {
    unit_fault(cudaErrorIllegalInstruction, "%s: the tensor map has rank %d", what,
               description.rank);
  }
  const std::uint32_t bytes = quill_platform::tensor_map_box_bytes(description);
  const std::uint32_t span = quill_platform::tensor_map_swizzle_bytes(description.swizzle);
  // The swizzle moves chunks within their row of 128 bytes: the rows the box
  // touches must be the block's.
  const std::uint32_t offset = destination_offset(shared_destination, (bytes + 127) / 128 * 128,
                                                  what, kTensorDestinationAlignment);
  const int slot = barrier_for_copy(barrier, what);
  Bulk_copy copy;
  copy.bytes = bytes;
  copy.data = read_box(description, coordinates, what);
  if (span == 0) {
    copy.runs.push_back(Copy_run{offset, bytes});
  } else {
    copy.runs.reserve(bytes / kChunkBytes);
    // The image stays in packed order and only the targets are permuted: run k belongs to the 16
    // bytes at 16 * k of the data.
    for (std::uint32_t at = 0; at < bytes; at += kChunkBytes) {
      copy.runs.push_back(Copy_run{swizzled(offset + at, span), kChunkBytes});
    }
  }
  issue(std::move(copy), slot, barrier, site);
}

}  // namespace quill_emu
