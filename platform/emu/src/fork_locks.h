// The emulator's locks that a fork() must not copy while another thread holds
// one: the child would inherit it held by a thread that does not exist there,
// and its first call that needs it would never return. The worker pool's fork
// handlers (grid.cpp) take them all just before the fork, after the pool's
// own (so between launches), and release them in parent and child.
#pragma once

#include <mutex>

namespace quill_emu::detail {

std::mutex& allocations_lock();      // device_allocation.cpp
std::mutex& memory_registry_lock();  // global_memory.cpp
std::mutex& sticky_error_lock();     // faults.cpp
std::mutex& runtime_state_lock();    // runtime.cpp

// In the order that the calls which nest them use (cudaMalloc declares its
// buffer while it holds the allocations' lock).
inline void lock_emulator_state_for_fork() {
  allocations_lock().lock();
  memory_registry_lock().lock();
  sticky_error_lock().lock();
  runtime_state_lock().lock();
}

inline void unlock_emulator_state_after_fork() {
  runtime_state_lock().unlock();
  sticky_error_lock().unlock();
  memory_registry_lock().unlock();
  allocations_lock().unlock();
}

}  // namespace quill_emu::detail
