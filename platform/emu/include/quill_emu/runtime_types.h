// Types and constants of the emulated CUDA runtime: launch geometry, error
// codes, function attributes and streams.
#pragma once

#include <cstddef>
#include <cstdint>

struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
      : x(vx), y(vy), z(vz) {}
};

// Numeric values follow the CUDA runtime, so logs read the same on both builds.
enum cudaError_t {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidDeviceFunction = 98,
  cudaErrorNoDevice = 100,
  cudaErrorNoKernelImageForDevice = 209,
  cudaErrorLaunchOutOfResources = 701,
};

enum cudaFuncAttribute {
  cudaFuncAttributeMaxDynamicSharedMemorySize = 8,
};

// Streams are opaque handles; the emulated device runs every launch to
// completion before the launch call returns, so stream order holds trivially.
struct quill_emu_stream;
using cudaStream_t = quill_emu_stream*;
