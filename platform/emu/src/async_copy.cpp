// Asynchronous global-to-shared copies (cp.async): per thread, the copies
// issued and not yet landed, in issue order, each with its group. Semantics:
// quill_emu/async_copy.h.

#include "quill_emu/async_copy.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "block_state.h"
#include "global_access.h"
#include "quill_emu/device_properties.h"
#include "race_detector.h"

namespace quill_emu::detail {
namespace {

constexpr std::size_t kCopyBytes = 16;

struct Pending_copy {
  std::uint8_t* destination;
  std::uint64_t group;
  std::uint8_t bytes[kCopyBytes];  // the source, as read at issue
};

struct Thread_copies {
  std::vector<Pending_copy> pending;
  // Groups are numbered by commit order; copies issued after `committed`
  // commits belong to the open group, numbered `committed`.
  std::uint64_t committed = 0;
};

// A block runs on one OS thread, every fiber of it included, and each OS
// thread runs one block at a time: the running block's queues are the OS
// thread's.
thread_local std::vector<Thread_copies> tls_copies;

Thread_copies& own_copies() { return tls_copies[current_thread().context.linear_id]; }

// `source` is null for a zero-filling copy, which reads nothing.
void check(const void* source, const void* destination) {
  const Block_state& block = current_block();
  const dim3 b = block.context.block_idx;
  const int thread = current_thread().context.linear_id;
  const auto* from = static_cast<const std::uint8_t*>(source);
  const auto* to = static_cast<const std::uint8_t*>(destination);
  if (from != nullptr && reinterpret_cast<std::uintptr_t>(from) % kCopyBytes != 0) {
    device_fault(cudaErrorMisalignedAddress,
                 "block (%u, %u, %u) thread %d: cp.async source %p is not 16-byte aligned", b.x,
                 b.y, b.z, thread, source);
  }
  if (reinterpret_cast<std::uintptr_t>(to) % kCopyBytes != 0) {
    device_fault(cudaErrorMisalignedAddress,
                 "block (%u, %u, %u) thread %d: cp.async destination %p is not 16-byte aligned",
                 b.x, b.y, b.z, thread, destination);
  }
  const std::uint8_t* window = block.shared_window;
  if (to < window || to + kCopyBytes > window + block.static_top) {
    device_fault(
        cudaErrorIllegalAddress,
        "block (%u, %u, %u) thread %d: cp.async destination %p is outside the %zu bytes of "
        "shared memory at %p that the block has",
        b.x, b.y, b.z, thread, destination, block.static_top, static_cast<const void*>(window));
  }
  if (from != nullptr && from + kCopyBytes > window && from < window + kMaxSharedBytesPerBlock) {
    device_fault(
        cudaErrorIllegalAddress,
        "block (%u, %u, %u) thread %d: cp.async source %p is in shared memory, not global memory",
        b.x, b.y, b.z, thread, source);
  }
  if (from != nullptr) on_global_access(from, kCopyBytes, false);
}

// Lands, in issue order, every copy of a group older than `first_pending`.
void land_groups_before(Thread_copies& copies, std::uint64_t first_pending) {
  const Block_state& block = current_block();
  const int thread = current_thread().context.linear_id;
  std::size_t kept = 0;
  for (Pending_copy& copy : copies.pending) {
    if (copy.group < first_pending) {
      std::memcpy(copy.destination, copy.bytes, kCopyBytes);
      cp_async_land(thread, static_cast<std::uint32_t>(copy.destination - block.shared_window));
    } else {
      copies.pending[kept++] = copy;
    }
  }
  copies.pending.resize(kept);
}

// Issues one copy; `read` false is the zero-filling form, which reads
// nothing. `caller` is the kernel's code address, for race reports.
void issue(const void* global_source, void* shared_destination, bool read, const void* caller) {
  check(read ? global_source : nullptr, shared_destination);
  // From now until the thread's wait, the destination belongs to the copy.
  cp_async_issue(current_thread().context.linear_id,
                 static_cast<std::uint32_t>(static_cast<std::uint8_t*>(shared_destination) -
                                            current_block().shared_window),
                 caller);
  Thread_copies& copies = own_copies();
  Pending_copy copy;
  copy.destination = static_cast<std::uint8_t*>(shared_destination);
  copy.group = copies.committed;
  if (read) {
    std::memcpy(copy.bytes, global_source, kCopyBytes);
  } else {
    std::memset(copy.bytes, 0, kCopyBytes);
  }
  copies.pending.push_back(copy);
}

}  // namespace

void start_async_copy_unit(Block_state& block) {
  tls_copies.resize(block.context.thread_count);
  for (Thread_copies& copies : tls_copies) {
    copies.pending.clear();
    copies.committed = 0;
  }
}

// Copies still pending at the end of the block target shared memory that no
// longer exists: they are dropped.
void finish_async_copy_unit(Block_state&) {
  for (Thread_copies& copies : tls_copies) copies.pending.clear();
}

}  // namespace quill_emu::detail

namespace quill_emu {

using namespace detail;

void cp_async_16(const void* global_source, void* shared_destination) {
  issue(global_source, shared_destination, true, __builtin_return_address(0));
}

void cp_async_16_zfill(const void* global_source, void* shared_destination, bool read) {
  issue(global_source, shared_destination, read, __builtin_return_address(0));
}

void cp_async_commit_group() { ++own_copies().committed; }

void cp_async_wait_group(int newest_pending) {
  if (newest_pending < 0) {
    const dim3 b = current_block().context.block_idx;
    device_fault(cudaErrorLaunchFailure, "block (%u, %u, %u) thread %d: cp.async.wait_group %d",
                 b.x, b.y, b.z, current_thread().context.linear_id, newest_pending);
  }
  Thread_copies& copies = own_copies();
  const auto keep = static_cast<std::uint64_t>(newest_pending);
  if (copies.committed > keep) land_groups_before(copies, copies.committed - keep);
}

void cp_async_wait_all() {
  cp_async_commit_group();
  cp_async_wait_group(0);
}

}  // namespace quill_emu
