// Execution model of the emulated device: a launch runs every block of its
// grid on a pool of OS threads; the threads of one block are cooperative
// fibers on one OS thread, switched only where a thread waits (a barrier, a
// warp collective) or exits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quill_emu/faults.h"
#include "quill_emu/runtime_types.h"

namespace quill_emu {

inline constexpr int kWarpSize = 32;

struct Kernel_body {
  void* context;
  void (*invoke)(void* context);
  // The launch's copy of the kernel arguments, which device threads read.
  std::size_t context_bytes = 0;
};

struct Launch {
  const void* kernel;  // identifies the function for its attributes
  dim3 grid;
  dim3 block;
  std::size_t dynamic_smem;
  cudaStream_t stream;
  Kernel_body body;
};

// Checks the configuration, then runs the grid to completion (see runtime.h).
void run_launch(const Launch& launch);

// What a running device thread can ask about itself.
struct Thread_context {
  dim3 thread_idx;
  int linear_id;  // x fastest, then y, then z
  int lane;       // linear_id % 32
  int warp;       // linear_id / 32
};

struct Block_context {
  dim3 block_idx;
  dim3 block_dim;
  dim3 grid_dim;
  int thread_count;
};

const Thread_context& this_thread();
const Block_context& this_block();

// Shared memory. The block's window is one 1024-byte-aligned allocation:
// dynamic shared memory starts at offset 0, static variables follow it. The
// whole window is poisoned when each block starts, so every byte that no
// thread of the block wrote reads as a NaN in f32, bf16 and f16 (and 0 times
// it is a NaN too): leftovers of earlier blocks and launches, which hardware
// may leave finite or not, never pass for data.
inline constexpr std::uint8_t kSharedPoisonBytes[2] = {0xA5, 0x7F};  // 0x7FA5: NaN in f32/bf16/f16
inline constexpr std::uint32_t kPoisonWord = 0x7FA57FA5u;
void* dynamic_shared_base();
// The block's instance of the static shared variable identified by `key`:
// the first thread to ask places it, every thread of the block gets the same
// address.
void* static_shared_storage(const void* key, std::size_t bytes, std::size_t alignment);
// Offset of a shared-memory address inside the block's window (the shared
// state space address that the hardware works with).
std::uint32_t shared_window_offset(const void* pointer);

// Block-wide barrier 0 over every thread that has not exited.
void sync_block();

// Warp collectives. Every live lane named in `mask` must make the same call
// (same kind, same mask) before any of them continues.
enum class Warp_op : std::uint8_t { sync, shuffle };
// Waits for the lanes of `mask`, then returns the value that lane `source_lane`
// contributed (the poison word when that lane is not a participant).
std::uint64_t warp_collective(Warp_op op, unsigned int mask, std::uint64_t value, int source_lane);

}  // namespace quill_emu
