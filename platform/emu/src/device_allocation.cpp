// cudaMalloc and friends: host memory that the device knows as its own.

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "fork_locks.h"
#include "quill_emu/global_memory.h"
#include "quill_emu/runtime_types.h"

namespace {

// The runtime's allocations are aligned to at least 256 bytes.
constexpr std::size_t kAllocationAlignment = 256;

std::mutex allocations_mutex;
std::unordered_map<void*, std::uint64_t> allocations;  // pointer -> registry handle
std::uint64_t allocation_count = 0;

}  // namespace

std::mutex& quill_emu::detail::allocations_lock() { return allocations_mutex; }

cudaError_t cudaMalloc(void** pointer, std::size_t bytes) {
  if (pointer == nullptr) return cudaErrorInvalidValue;
  *pointer = nullptr;
  if (bytes == 0) return cudaSuccess;
  const std::size_t rounded =
      (bytes + kAllocationAlignment - 1) / kAllocationAlignment * kAllocationAlignment;
  void* memory = std::aligned_alloc(kAllocationAlignment, rounded);
  if (memory == nullptr) return cudaErrorMemoryAllocation;
  std::lock_guard<std::mutex> lock(allocations_mutex);
  const std::string name = "cudaMalloc allocation " + std::to_string(++allocation_count);
  // The declared range is what was asked for: the padding is not the caller's.
  allocations[memory] = quill_emu::declare_device_memory(name.c_str(), memory, bytes);
  *pointer = memory;
  return cudaSuccess;
}

cudaError_t cudaFree(void* pointer) {
  if (pointer == nullptr) return cudaSuccess;
  std::uint64_t handle;
  {
    std::lock_guard<std::mutex> lock(allocations_mutex);
    auto it = allocations.find(pointer);
    if (it == allocations.end()) return cudaErrorInvalidValue;
    handle = it->second;
    allocations.erase(it);
  }
  quill_emu::retire_device_memory(handle);
  std::free(pointer);
  return cudaSuccess;
}

// Host and device share the address space: every direction is a memcpy.
cudaError_t cudaMemcpy(void* destination, const void* source, std::size_t bytes, cudaMemcpyKind) {
  if (bytes != 0) std::memmove(destination, source, bytes);
  return cudaSuccess;
}

cudaError_t cudaMemset(void* destination, int value, std::size_t bytes) {
  if (bytes != 0) std::memset(destination, value, bytes);
  return cudaSuccess;
}
