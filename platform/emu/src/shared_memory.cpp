// The block's shared-memory window: dynamic shared memory at offset 0, static
// variables placed after it on first use, everything poisoned before use.

#include <cstring>

#include "block_state.h"
#include "quill_emu/device_properties.h"

namespace quill_emu::detail {

void fill_poison(void* begin, std::size_t bytes) {
  auto* out = static_cast<std::uint8_t*>(begin);
  for (std::size_t i = 0; i < bytes; ++i) out[i] = kSharedPoisonBytes[i & 1];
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
  void* address = block.shared_window + offset;
  fill_poison(address, bytes);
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
