// The device memory a launch may touch (global_memory.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quill_emu::detail {

struct Memory_range {
  std::uintptr_t base;
  std::size_t bytes;
  std::string name;
  std::uint64_t handle;
};

struct Memory_table {
  std::vector<Memory_range> ranges;
};

// Fixes the ranges the starting launch checks against; the caller keeps the
// table alive until end_launch_memory.
std::shared_ptr<const Memory_table> begin_launch_memory();
void end_launch_memory();

}  // namespace quill_emu::detail
