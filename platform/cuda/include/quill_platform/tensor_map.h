// Tensor maps of the CUDA build: a description (tensor_map_description.h)
// checked, then encoded by the driver's cuTensorMapEncodeTiled into the
// 128-byte object that a tensor copy names. The driver is reached through
// the runtime's entry-point query, so that the module links against the
// runtime alone and imports on a machine without a driver.
#pragma once

#include <cuda.h>
#include <cuda_runtime.h>

#include <string>

#include "quill_platform/tensor_map_description.h"

namespace quill_platform {

// Passed to kernels by value, as a __grid_constant__ parameter.
using Tensor_map = CUtensorMap;

// Encodes `description` into `map`; empty on success, else why not.
inline std::string encode_tensor_map(const Tensor_map_description& description, Tensor_map* map) {
  std::string problem = tensor_map_problem(description);
  if (!problem.empty()) return problem;
  using Encode =
      CUresult (*)(CUtensorMap*, CUtensorMapDataType, cuuint32_t, void*, const cuuint64_t*,
                   const cuuint64_t*, const cuuint32_t*, const cuuint32_t*, CUtensorMapInterleave,
                   CUtensorMapSwizzle, CUtensorMapL2promotion, CUtensorMapFloatOOBfill);
  void* entry = nullptr;
  cudaDriverEntryPointQueryResult found = cudaDriverEntryPointSymbolNotFound;
  if (cudaGetDriverEntryPointByVersion("cuTensorMapEncodeTiled", &entry, 12000, cudaEnableDefault,
                                       &found) != cudaSuccess ||
      found != cudaDriverEntryPointSuccess || entry == nullptr) {
    (void)cudaGetLastError();
    return "tensor map: the CUDA driver's cuTensorMapEncodeTiled is not available";
  }
  cuuint64_t dims[kTensorMapMaxRank];
  cuuint64_t strides[kTensorMapMaxRank - 1];
  cuuint32_t box[kTensorMapMaxRank];
  cuuint32_t element_strides[kTensorMapMaxRank];
  for (int d = 0; d < description.rank; ++d) {
    dims[d] = description.dims[d];
    box[d] = description.box[d];
    element_strides[d] = description.element_strides[d];
    if (d > 0) strides[d - 1] = description.strides[d - 1];
  }
  const CUresult result = reinterpret_cast<Encode>(entry)(
      map, static_cast<CUtensorMapDataType>(description.type),
      static_cast<cuuint32_t>(description.rank), const_cast<void*>(description.address), dims,
      strides, box, element_strides, static_cast<CUtensorMapInterleave>(description.interleave),
      static_cast<CUtensorMapSwizzle>(description.swizzle),
      static_cast<CUtensorMapL2promotion>(description.l2_promotion),
      static_cast<CUtensorMapFloatOOBfill>(description.oob_fill));
  if (result != CUDA_SUCCESS) {
    return "tensor map: cuTensorMapEncodeTiled refused the map (CUresult " +
           std::to_string(static_cast<int>(result)) + ")";
  }
  return {};
}

}  // namespace quill_platform
