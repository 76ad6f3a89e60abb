// The block's shared-memory window: dynamic shared memory at offset 0, static
// variables placed after it on first use, all of it poisoned at block start.

#include <cstring>

#include "block_state.h"
#include "quill_emu/device_properties.h"

namespace quill_emu::detail {

// The pattern follows the address, so that any aligned 2-, 4- or 8-byte
// element reads as 0x7FA5 repeated; whole words go at memset speed, since
// every block start fills a whole window.
void fill_poison(void* begin, std::size_t bytes) {
  auto* out = static_cast<std::uint8_t*>(begin);
  std::uint8_t* const end = out + bytes;
  auto byte_at = [](const std::uint8_t* p) {
    return kSharedPoisonBytes[reinterpret_cast<std::uintptr_t>(p) & 1];
  };
  for (; out < end && reinterpret_cast<std::uintptr_t>(out) % 8 != 0; ++out) *out = byte_at(out);
  const std::uint64_t word = std::uint64_t{kPoisonWord} << 32 | kPoisonWord;
  for (; end - out >= 8; out += 8) std::memcpy(out, &word, 8);
  for (; out < end; ++out) *out = byte_at(out);
}

}  // namespace quill_emu::detail

namespace quill_emu {

using namespace detail;

void* dynamic_shared_base() { return current_block().shared_window; }

void* static_shared_storage(const void* key, std::size_t bytes, std::size_t alignment) {
  Block_state& block = current_block();
  for (const Static_shared_entry& entry : block.static_shared) {
    if (entry.key == key) return entry.address;
  }
  const std::size_t offset = (block.static_top + alignment - 1) / alignment * alignment;
  if (offset + bytes > kMaxSharedBytesPerBlock) {
    device_fault(cudaErrorLaunchFailure,
                 "block (%u, %u, %u): static shared memory of %zu bytes after %zu bytes in use "
                 "exceeds the %zu bytes of a block",
                 block.context.block_idx.x, block.context.block_idx.y, block.context.block_idx.z,
                 bytes, block.static_top, kMaxSharedBytesPerBlock);
  }
  // Poisoned with the rest of the window when the block started.
  void* address = block.shared_window + offset;
  block.static_top = offset + bytes;
  block.static_shared.push_back(Static_shared_entry{key, address});
  return address;
}

std::uint32_t shared_window_offset(const void* pointer) {
  const Block_state& block = current_block();
  const auto* byte = static_cast<const std::uint8_t*>(pointer);
  if (byte < block.shared_window || byte >= block.shared_window + kMaxSharedBytesPerBlock) {
    device_fault(cudaErrorIllegalAddress,
                 "address %p is not in the shared memory of block (%u, %u, %u)", pointer,
                 block.context.block_idx.x, block.context.block_idx.y, block.context.block_idx.z);
  }
  return static_cast<std::uint32_t>(byte - block.shared_window);
}

}  // namespace quill_emu
