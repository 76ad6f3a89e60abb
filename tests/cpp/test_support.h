// Helpers shared by the C++ tests of the emulated device.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "quill_emu/device_properties.h"
#include "quill_emu/faults.h"
#include "quill_emu/global_memory.h"
#include "quill_emu/race_checks.h"
#include "quill_platform/device.h"

inline bool operator==(const dim3& a, const dim3& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z;
}

inline void PrintTo(const dim3& d, std::ostream* os) {
  *os << "(" << d.x << ", " << d.y << ", " << d.z << ")";
}

// For tests that change the emulated device: they start without a pending
// error and leave the default device (132 SMs, compute capability 9.0)
// behind, whatever they set.
class Emulated_device_test : public testing::Test {
 protected:
  void SetUp() override { (void)cudaGetLastError(); }
  void TearDown() override { quill_emu::set_device_properties(quill_emu::Device_properties{}); }
};

template <class Param>
class Emulated_device_param_test : public testing::TestWithParam<Param> {
 protected:
  void SetUp() override { (void)cudaGetLastError(); }
  void TearDown() override { quill_emu::set_device_properties(quill_emu::Device_properties{}); }
};

// Runs `launch` and returns the device fault it left (cudaSuccess if none),
// after checking that synchronising reports the same error; the device is
// healthy again afterwards.
template <class Launch>
quill_emu::Device_error device_fault_of(Launch&& launch) {
  launch();
  const quill_emu::Device_error fault = quill_emu::device_error();
  EXPECT_EQ(cudaDeviceSynchronize(), fault.error);
  // Kernel faults surface at synchronisation, never as a launch error.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  quill_emu::reset_device();
  return fault;
}

// Device memory for a kernel's buffers: the emulated device faults on any
// global access outside cudaMalloc'd or declared memory, as a GPU would.
template <class T>
struct Device_buffer {
  T* data = nullptr;
  std::size_t count = 0;

  explicit Device_buffer(const std::vector<T>& host) : count(host.size()) {
    EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&data), count * sizeof(T)), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(data, host.data(), count * sizeof(T), cudaMemcpyHostToDevice),
              cudaSuccess);
  }
  explicit Device_buffer(std::size_t n, const T& value = T{})
      : Device_buffer(std::vector<T>(n, value)) {}
  Device_buffer(const Device_buffer&) = delete;
  Device_buffer& operator=(const Device_buffer&) = delete;
  ~Device_buffer() { EXPECT_EQ(cudaFree(data), cudaSuccess); }

  std::vector<T> to_host() const {
    std::vector<T> host(count);
    EXPECT_EQ(cudaMemcpy(host.data(), data, count * sizeof(T), cudaMemcpyDeviceToHost),
              cudaSuccess);
    return host;
  }
};

// Host vectors and objects that a test's kernels read or write, declared as
// device memory while this lives, as the entry points declare PyTorch's host
// tensors. The vectors must not grow meanwhile.
class Declared_buffers {
 public:
  template <class... T>
  explicit Declared_buffers(const T&... buffers) {
    (declare(buffers), ...);
  }
  Declared_buffers(const Declared_buffers&) = delete;
  Declared_buffers& operator=(const Declared_buffers&) = delete;
  ~Declared_buffers() {
    for (std::uint64_t handle : handles_) quill_emu::retire_device_memory(handle);
  }

 private:
  template <class T>
  void declare(const std::vector<T>& vector) {
    if (vector.empty()) return;
    handles_.push_back(
        quill_emu::declare_device_memory("test buffer", vector.data(), vector.size() * sizeof(T)));
  }
  template <class T>
  void declare(const T& object) {
    handles_.push_back(quill_emu::declare_device_memory("test object", &object, sizeof(T)));
  }
  std::vector<std::uint64_t> handles_;
};

// Names a parameterized case after the `name` field of its parameter.
struct Case_name {
  template <class Param>
  std::string operator()(const testing::TestParamInfo<Param>& info) const {
    return info.param.name;
  }
};

// For a test that looks at what a racy kernel reads (stale bytes before a
// copy's wait, a neighbour's slot before its store), which the race detector
// would otherwise report first: the checks are off until the end of scope.
class Race_checks_off {
 public:
  Race_checks_off() { quill_emu::set_race_checks(false); }
  ~Race_checks_off() { quill_emu::set_race_checks(true); }
  Race_checks_off(const Race_checks_off&) = delete;
  Race_checks_off& operator=(const Race_checks_off&) = delete;
};
