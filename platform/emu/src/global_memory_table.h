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

// The ranges one launch checks against, fixed when it starts. Launches of
// different host threads each have their own; `generation` tells a worker's
// remembered hit of an earlier launch from one of this launch.
struct Launch_memory {
  std::shared_ptr<const Memory_table> table;
  std::uint64_t generation;
};
Launch_memory begin_launch_memory();

// Makes `memory` the table of the launch whose blocks the calling worker
// thread runs (nullptr between launches); the caller keeps it alive until
// then.
void enter_launch_memory(const Launch_memory* memory);

}  // namespace quill_emu::detail
