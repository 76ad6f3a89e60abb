// Types, constants and qualifiers of the CUDA runtime (dim3, cudaError_t,
// cudaStream_t, vector types, __device__ and friends) come from the CUDA
// toolkit's host headers: CUTLASS and CuTe include them in every build, so
// the emulated device must share their definitions rather than shadow them.
// The runtime *functions* those headers declare are the emulator's own
// (runtime.cpp); no CUDA library is linked.
#pragma once

#include <cuda_runtime.h>

// Stream handles are never dereferenced: the emulated device runs every
// launch to completion before the launch call returns, so stream order holds
// trivially.
