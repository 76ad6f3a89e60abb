// The runtime subset: last error per host thread, error strings, function
// attributes, device properties and launch-configuration checks.

#include "quill_emu/runtime.h"

#include <mutex>
#include <unordered_map>

#include "fault_state.h"
#include "fork_locks.h"
#include "global_memory_table.h"
#include "quill_emu/device_properties.h"

namespace quill_emu::detail {
void run_grid(const Launch& launch, const Launch_memory& memory);
}  // namespace quill_emu::detail

namespace {

thread_local cudaError_t tls_last_error = cudaSuccess;

std::mutex state_mutex;
quill_emu::Device_properties properties;
std::unordered_map<const void*, int> max_dynamic_smem;  // per kernel, when raised

int dynamic_smem_limit(const void* kernel) {
  std::lock_guard<std::mutex> lock(state_mutex);
  auto it = max_dynamic_smem.find(kernel);
  return it == max_dynamic_smem.end() ? static_cast<int>(quill_emu::kDefaultDynamicSharedBytes)
                                      : it->second;
}

cudaError_t check_configuration(const quill_emu::Launch& launch) {
  using namespace quill_emu;
  const dim3 g = launch.grid;
  const dim3 b = launch.block;
  if (g.x == 0 || g.y == 0 || g.z == 0 || g.x > kMaxGridDimX || g.y > kMaxGridDimYZ ||
      g.z > kMaxGridDimYZ) {
    return cudaErrorInvalidConfiguration;
  }
  if (b.x == 0 || b.y == 0 || b.z == 0 || b.x > kMaxBlockDimXY || b.y > kMaxBlockDimXY ||
      b.z > kMaxBlockDimZ || std::uint64_t{b.x} * b.y * b.z > kMaxThreadsPerBlock) {
    return cudaErrorInvalidConfiguration;
  }
  if (launch.dynamic_smem > static_cast<std::size_t>(dynamic_smem_limit(launch.kernel))) {
    return cudaErrorInvalidValue;
  }
  // The kernels are built for sm_90 and sm_90a only.
  if (device_properties().major != 9 || device_properties().minor != 0) {
    return cudaErrorNoKernelImageForDevice;
  }
  return cudaSuccess;
}

}  // namespace

std::mutex& quill_emu::detail::runtime_state_lock() { return state_mutex; }

cudaError_t cudaGetLastError() {
  const cudaError_t error = tls_last_error;
  tls_last_error = cudaSuccess;
  return error;
}

cudaError_t cudaPeekAtLastError() { return tls_last_error; }

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess:
      return "no error";
    case cudaErrorInvalidValue:
      return "invalid argument";
    case cudaErrorMemoryAllocation:
      return "out of memory";
    case cudaErrorInvalidConfiguration:
      return "invalid configuration argument";
    case cudaErrorInvalidDeviceFunction:
      return "invalid device function";
    case cudaErrorNoDevice:
      return "no CUDA-capable device is detected";
    case cudaErrorNoKernelImageForDevice:
      return "no kernel image is available for execution on the device";
    case cudaErrorLaunchOutOfResources:
      return "too many resources requested for launch";
    case cudaErrorIllegalAddress:
      return "an illegal memory access was encountered";
    case cudaErrorMisalignedAddress:
      return "misaligned address";
    case cudaErrorAssert:
      return "device-side assert triggered";
    case cudaErrorLaunchFailure:
      return "unspecified launch failure";
    default:
      return "unrecognized error code";
  }
}

namespace quill_emu {

Device_properties device_properties() {
  std::lock_guard<std::mutex> lock(state_mutex);
  return properties;
}

void set_device_properties(const Device_properties& value) {
  std::lock_guard<std::mutex> lock(state_mutex);
  properties = value;
}

}  // namespace quill_emu

cudaError_t cudaFuncSetAttribute(const void* function, cudaFuncAttribute attribute, int value) {
  using namespace quill_emu;
  cudaError_t status = cudaSuccess;
  if (attribute != cudaFuncAttributeMaxDynamicSharedMemorySize || value < 0 ||
      static_cast<std::size_t>(value) > kMaxSharedBytesPerBlock) {
    status = cudaErrorInvalidValue;
  } else {
    std::lock_guard<std::mutex> lock(state_mutex);
    max_dynamic_smem[function] = value;
  }
  // Like every runtime call, a failure is also recorded as the last error.
  if (status != cudaSuccess) tls_last_error = status;
  return status;
}

namespace quill_emu {

void run_launch(const Launch& launch) {
  const cudaError_t status = check_configuration(launch);
  if (status != cudaSuccess) {
    tls_last_error = status;
    return;
  }
  // A faulted context runs nothing until it is reset. The launch itself is
  // not refused: the error is the kernel's, and reaches the host at the next
  // synchronisation, not through the launching thread's last error.
  if (detail::fault_pending()) return;
  // The launch's own copy of the device memory table, which its workers check
  // against while launches of other host threads wait their turn.
  const detail::Launch_memory memory = detail::begin_launch_memory();
  detail::run_grid(launch, memory);
}

}  // namespace quill_emu
