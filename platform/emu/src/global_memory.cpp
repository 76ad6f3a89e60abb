// The registry of device memory and the bounds and alignment check of global
// accesses. The check runs for every global access of every device thread, so
// a launch reads an immutable copy of the registry taken when it starts, and
// each worker thread remembers the range of its last access. The copy belongs
// to the launch and each worker is told which launch it runs: nothing of a
// launch is shared with the launches of other host threads.

#include "quill_emu/global_memory.h"

#include <atomic>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "block_state.h"
#include "emulator_work.h"
#include "fork_locks.h"
#include "global_access.h"
#include "global_memory_table.h"
#include "quill_emu/faults.h"

namespace quill_emu::detail {
namespace {

std::mutex registry_mutex;
std::uint64_t next_handle = 1;
std::shared_ptr<const Memory_table> registry = std::make_shared<Memory_table>();

std::atomic<std::uint64_t> launch_generations{0};

const Memory_table kNoMemory;
thread_local Worker_memory tls_memory{&kNoMemory, 0, nullptr, 0};

void replace(const std::vector<Memory_range>& ranges) {
  registry = std::make_shared<const Memory_table>(Memory_table{ranges});
}

bool contains(const Memory_range& range, std::uintptr_t begin, std::uintptr_t end) {
  return begin >= range.base && end <= range.base + range.bytes;
}

// The range closest to the access, for the report: the one it overlaps, else
// the one with the smallest gap.
const Memory_range* nearest(const Memory_table& table, std::uintptr_t begin, std::uintptr_t end) {
  const Memory_range* best = nullptr;
  std::uintptr_t best_gap = std::numeric_limits<std::uintptr_t>::max();
  for (const Memory_range& range : table.ranges) {
    const std::uintptr_t range_end = range.base + range.bytes;
    std::uintptr_t gap = 0;
    if (end <= range.base) {
      gap = range.base - end + 1;
    } else if (begin >= range_end) {
      gap = begin - range_end + 1;
    }
    if (gap < best_gap) {
      best_gap = gap;
      best = &range;
    }
  }
  return best;
}

std::string where(const Memory_table& table, std::uintptr_t begin, std::size_t bytes) {
  const Emulator_work emulator_work;
  const Memory_range* range = nearest(table, begin, begin + bytes);
  if (range == nullptr) return "no device memory is allocated or declared";
  char text[256];
  const long long offset = static_cast<long long>(begin - range->base);
  std::snprintf(text, sizeof text, "nearest device memory: %s at 0x%llx, %zu bytes; offset %lld",
                range->name.c_str(), static_cast<unsigned long long>(range->base), range->bytes,
                offset);
  std::string out = text;
  if (begin < range->base) {
    out += " (" + std::to_string(range->base - begin) + " bytes before its start)";
  } else if (begin + bytes > range->base + range->bytes) {
    out +=
        " (" + std::to_string(begin + bytes - range->base - range->bytes) + " bytes past its end)";
  }
  return out;
}

std::string who() {
  const Emulator_work emulator_work;
  const Block_context& block = this_block();
  char text[96];
  std::snprintf(text, sizeof text, "block (%u, %u, %u) thread %d", block.block_idx.x,
                block.block_idx.y, block.block_idx.z, this_thread().linear_id);
  return text;
}

}  // namespace

std::mutex& memory_registry_lock() { return registry_mutex; }

Launch_memory begin_launch_memory() {
  Launch_memory memory;
  {
    std::lock_guard<std::mutex> lock(registry_mutex);
    memory.table = registry;
  }
  // Generation 0 is no launch's.
  memory.generation = launch_generations.fetch_add(1) + 1;
  return memory;
}

void enter_launch_memory(const Launch_memory* memory) {
  tls_memory.table = memory != nullptr ? memory->table.get() : &kNoMemory;
  tls_memory.generation = memory != nullptr ? memory->generation : 0;
}

Worker_memory& this_worker_memory() { return tls_memory; }

namespace {

// `operation`, when given, is named in the report after the thread.
void check_access(Worker_memory& memory, const void* address, std::size_t bytes, bool write,
                  const char* operation) {
  const auto begin = reinterpret_cast<std::uintptr_t>(address);
  const std::uintptr_t end = begin + bytes;
  const Memory_table& table = *memory.table;
  if (memory.last_generation == memory.generation && memory.last_generation != 0 &&
      contains(*memory.last_hit, begin, end) && (bytes & (bytes - 1)) == 0 && begin % bytes == 0) {
    return;
  }
  const char* kind = write ? "write" : "read";
  const auto by = [operation] { return operation == nullptr ? who() : who() + ": " + operation; };
  // Accesses of 1, 2, 4, 8 and 16 bytes must be aligned to their width; the
  // asynchronous units check their own alignment rules.
  if (operation == nullptr && (bytes & (bytes - 1)) == 0 && bytes <= 16 && begin % bytes != 0) {
    device_fault(cudaErrorMisalignedAddress, "%s: misaligned %zu-byte global %s at 0x%llx; %s",
                 by().c_str(), bytes, kind, static_cast<unsigned long long>(begin),
                 where(table, begin, bytes).c_str());
  }
  for (const Memory_range& range : table.ranges) {
    if (contains(range, begin, end)) {
      memory.last_generation = memory.generation;
      memory.last_hit = &range;
      return;
    }
  }
  device_fault(cudaErrorIllegalAddress, "%s: illegal %zu-byte global %s at 0x%llx; %s",
               by().c_str(), bytes, kind, static_cast<unsigned long long>(begin),
               where(table, begin, bytes).c_str());
}

}  // namespace

void on_global_access(const void* address, std::size_t bytes, bool write) {
  check_access(tls_memory, address, bytes, write, nullptr);
}

void on_global_access(Worker_memory& memory, const void* address, std::size_t bytes, bool write) {
  check_access(memory, address, bytes, write, nullptr);
}

void on_global_access(const void* address, std::size_t bytes, bool write, const char* operation) {
  check_access(tls_memory, address, bytes, write, operation);
}

}  // namespace quill_emu::detail

namespace quill_emu {

using namespace detail;

std::uint64_t declare_device_memory(const char* name, const void* base, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  std::vector<Memory_range> ranges = registry->ranges;
  const std::uint64_t handle = next_handle++;
  ranges.push_back(Memory_range{reinterpret_cast<std::uintptr_t>(base), bytes, name, handle});
  replace(ranges);
  return handle;
}

void retire_device_memory(std::uint64_t handle) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  std::vector<Memory_range> ranges;
  for (const Memory_range& range : registry->ranges) {
    if (range.handle != handle) ranges.push_back(range);
  }
  replace(ranges);
}

}  // namespace quill_emu
