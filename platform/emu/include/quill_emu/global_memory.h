// Device memory of the emulated device. Host and device share one address
// space here, so the device must be told which ranges are its memory: the
// buffers of cudaMalloc, and the ranges an entry point declares for the
// tensors it hands to a launch (which PyTorch allocated on the host). A kernel
// access anywhere else (other than its own stack, its parameters and shared
// memory) is an illegal address, as it would be on a GPU.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quill_emu {

// Declares [base, base + bytes) as device memory called `name` (copied) until
// the returned handle is retired. Ranges may overlap (a tensor and a view of
// it). A launch sees the ranges declared when it starts.
std::uint64_t declare_device_memory(const char* name, const void* base, std::size_t bytes);
void retire_device_memory(std::uint64_t handle);

}  // namespace quill_emu
