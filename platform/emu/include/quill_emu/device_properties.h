// Properties of the emulated device, settable by tests and by the Python
// package (quill_mla.emulator.set_device).
#pragma once

#include <cstddef>

namespace quill_emu {

struct Device_properties {
  int multiprocessor_count = 132;  // H100 SXM5
  int major = 9;
  int minor = 0;
};

// Hardware limits of sm_90 that the runtime checks launches against.
inline constexpr std::size_t kDefaultDynamicSharedBytes = 48 * 1024;
inline constexpr std::size_t kMaxSharedBytesPerBlock = 227 * 1024;
inline constexpr unsigned int kMaxThreadsPerBlock = 1024;
inline constexpr unsigned int kMaxBlockDimXY = 1024;
inline constexpr unsigned int kMaxBlockDimZ = 64;
inline constexpr unsigned int kMaxGridDimX = 2147483647u;
inline constexpr unsigned int kMaxGridDimYZ = 65535;

Device_properties device_properties();
void set_device_properties(const Device_properties& properties);

}  // namespace quill_emu
