// The generic loads and stores of device code. The kernels' translation
// units are compiled with the compiler's thread-sanitizer instrumentation
// (flavours/emulated, tests/cpp), which calls the entry points below before
// every memory access; no sanitizer runtime is linked, these definitions are
// the whole of it. An access of a device thread is classified by address:
// the block's shared window goes to the race detector; the thread's own
// stack, the launch's copy of the kernel arguments, the emulator's records
// that threadIdx and blockIdx read, and the module's read-only data are
// private or constant and pass; everything else is global memory and is
// checked against the device's memory. Host code (launchers, entry points)
// runs on no device thread and passes at the first test.
//
// Atomics keep their full semantics (sequentially consistent, whatever the
// order asked for) because host code inlined into these units may use
// std::atomic; the kernels use no shared-memory atomics, so those are not
// checked for races. Library calls (memcpy, memset of more than a few bytes)
// are not instrumented by the compiler and are not seen.

#include <link.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "access_context.h"
#include "fault_state.h"
#include "global_access.h"
#include "quill_emu/device_properties.h"
#include "quill_emu/race_checks.h"
#include "race_detector.h"

namespace quill_emu::detail {

thread_local Access_context* tls_access = nullptr;

namespace {

bool inside(std::uintptr_t address, std::uintptr_t low, std::uintptr_t bytes) {
  return address - low < bytes;
}

struct Address_range {
  std::uintptr_t low;
  std::uintptr_t bytes;
};

// The read-only segments of the module that holds this code, where the
// compiler puts constant tables and literals.
std::vector<Address_range> find_module_constants() {
  struct Search {
    std::uintptr_t anchor;
    std::vector<Address_range> ranges;
  } search{reinterpret_cast<std::uintptr_t>(&find_module_constants), {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& s = *static_cast<Search*>(data);
        std::vector<Address_range> ranges;
        bool ours = false;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          const std::uintptr_t low = info->dlpi_addr + segment.p_vaddr;
          if (segment.p_type == PT_LOAD && inside(s.anchor, low, segment.p_memsz)) ours = true;
          if ((segment.p_type == PT_LOAD && !(segment.p_flags & PF_W)) ||
              segment.p_type == PT_GNU_RELRO) {
            ranges.push_back(Address_range{low, segment.p_memsz});
          }
        }
        if (!ours) return 0;
        s.ranges = ranges;
        return 1;
      },
      &search);
  return search.ranges;
}

bool module_constant(std::uintptr_t address) {
  static const std::vector<Address_range> ranges = find_module_constants();
  for (const Address_range& r : ranges) {
    if (inside(address, r.low, r.bytes)) return true;
  }
  return false;
}

__attribute__((noinline)) void outside_shared(const Access_context& c, std::uintptr_t address,
                                              std::size_t bytes, bool write) {
  if (inside(address, c.parameters, c.parameter_bytes) ||
      inside(address, c.thread_record, c.thread_record_bytes) ||
      inside(address, c.block_record, c.block_record_bytes) || module_constant(address)) {
    return;
  }
  on_global_access(*c.memory, reinterpret_cast<const void*>(address), bytes, write);
}

inline void checked_access(const Access_context* c, const volatile void* pointer, std::size_t bytes,
                           bool write, const void* site);
inline void checked_atomic_access(const Access_context* c, const volatile void* pointer,
                                  std::size_t bytes, bool write);

// A fault found in a hook cannot unwind into the kernel's frame, which calls
// the hook as a function that never throws: the thread ends here instead.
inline void access(const volatile void* pointer, std::size_t bytes, bool write, const void* site) {
  const Access_context* c = tls_access;
  if (c == nullptr) return;
  try {
    checked_access(c, pointer, bytes, write, site);
  } catch (const Block_fault&) {
    end_thread_in_hook();
  }
}

inline void atomic_access(const volatile void* pointer, std::size_t bytes, bool write) {
  const Access_context* c = tls_access;
  if (c == nullptr) return;
  try {
    checked_atomic_access(c, pointer, bytes, write);
  } catch (const Block_fault&) {
    end_thread_in_hook();
  }
}

inline void checked_access(const Access_context* c, const volatile void* pointer, std::size_t bytes,
                           bool write, const void* site) {
  const auto address = reinterpret_cast<std::uintptr_t>(pointer);
  if (inside(address, c->window, kMaxSharedBytesPerBlock)) {
    const auto offset = static_cast<std::uint32_t>(address - c->window);
    if (write) {
      shared_store(*c->detector, c->thread, offset, bytes, Access_kind::store, site);
    } else {
      shared_load(*c->detector, c->thread, offset, bytes, site);
    }
    return;
  }
  if (inside(address, c->stack_low, c->stack_bytes)) return;
  outside_shared(*c, address, bytes, write);
}

// Atomics: checked as global accesses when a device thread makes them.
inline void checked_atomic_access(const Access_context* c, const volatile void* pointer,
                                  std::size_t bytes, bool write) {
  const auto address = reinterpret_cast<std::uintptr_t>(pointer);
  if (inside(address, c->window, kMaxSharedBytesPerBlock) ||
      inside(address, c->stack_low, c->stack_bytes)) {
    return;
  }
  outside_shared(*c, address, bytes, write);
}

std::mutex wide_atomics;

std::atomic<bool> instrumented{false};

}  // namespace
}  // namespace quill_emu::detail

namespace quill_emu {

bool device_accesses_instrumented() { return detail::instrumented.load(); }

}  // namespace quill_emu

using quill_emu::detail::access;
using quill_emu::detail::atomic_access;

#define QUILL_HOOK extern "C" __attribute__((visibility("hidden"), used))
#define QUILL_SITE __builtin_return_address(0)

#define QUILL_PLAIN_HOOKS(N)                                                                      \
  QUILL_HOOK void __tsan_read##N(void* p) { access(p, N, false, QUILL_SITE); }                    \
  QUILL_HOOK void __tsan_write##N(void* p) { access(p, N, true, QUILL_SITE); }                    \
  QUILL_HOOK void __tsan_volatile_read##N(void* p) { access(p, N, false, QUILL_SITE); }           \
  QUILL_HOOK void __tsan_volatile_write##N(void* p) { access(p, N, true, QUILL_SITE); }           \
  QUILL_HOOK void __tsan_unaligned_volatile_read##N(void* p) { access(p, N, false, QUILL_SITE); } \
  QUILL_HOOK void __tsan_unaligned_volatile_write##N(void* p) { access(p, N, true, QUILL_SITE); }

QUILL_PLAIN_HOOKS(1)
QUILL_PLAIN_HOOKS(2)
QUILL_PLAIN_HOOKS(4)
QUILL_PLAIN_HOOKS(8)
QUILL_PLAIN_HOOKS(16)

#define QUILL_UNALIGNED_HOOKS(N)                                                         \
  QUILL_HOOK void __tsan_unaligned_read##N(void* p) { access(p, N, false, QUILL_SITE); } \
  QUILL_HOOK void __tsan_unaligned_write##N(void* p) { access(p, N, true, QUILL_SITE); }

QUILL_UNALIGNED_HOOKS(2)
QUILL_UNALIGNED_HOOKS(4)
QUILL_UNALIGNED_HOOKS(8)
QUILL_UNALIGNED_HOOKS(16)

QUILL_HOOK void __tsan_read_range(void* p, std::size_t bytes) {
  access(p, bytes, false, QUILL_SITE);
}
QUILL_HOOK void __tsan_write_range(void* p, std::size_t bytes) {
  access(p, bytes, true, QUILL_SITE);
}

// Virtual-table pointers are written by constructors and read by virtual
// calls: the kernels have neither on device memory.
QUILL_HOOK void __tsan_vptr_update(void** p, void*) { access(p, sizeof(void*), true, QUILL_SITE); }
QUILL_HOOK void __tsan_vptr_read(void** p) { access(p, sizeof(void*), false, QUILL_SITE); }

// Function entry and exit are not instrumented (the build asks for none);
// these exist for a unit compiled without that flag.
QUILL_HOOK void __tsan_func_entry(void*) {}
QUILL_HOOK void __tsan_func_exit() {}
// Called by every instrumented unit's constructor.
QUILL_HOOK void __tsan_init() { quill_emu::detail::instrumented.store(true); }

QUILL_HOOK void __tsan_atomic_thread_fence(int) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
QUILL_HOOK void __tsan_atomic_signal_fence(int) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

#define QUILL_ATOMIC_HOOKS(N, T)                                                                   \
  QUILL_HOOK T __tsan_atomic##N##_load(const volatile T* a, int) {                                 \
    atomic_access(a, sizeof(T), false);                                                            \
    return __atomic_load_n(a, __ATOMIC_SEQ_CST);                                                   \
  }                                                                                                \
  QUILL_HOOK void __tsan_atomic##N##_store(volatile T* a, T v, int) {                              \
    atomic_access(a, sizeof(T), true);                                                             \
    __atomic_store_n(a, v, __ATOMIC_SEQ_CST);                                                      \
  }                                                                                                \
  QUILL_HOOK T __tsan_atomic##N##_exchange(volatile T* a, T v, int) {                              \
    atomic_access(a, sizeof(T), true);                                                             \
    return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST);                                            \
  }                                                                                                \
  QUILL_HOOK T __tsan_atomic##N##_fetch_add(volatile T* a, T v, int) {                             \
    atomic_access(a, sizeof(T), true);                                                             \
    return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST);                                             \
  }                                                                                                \
  QUILL_HOOK T __tsan_atomic##N##_fetch_sub(volatile T* a, T v, int) {                             \
    atomic_access(a, sizeof(T), true);                                                             \
    return __atomic_fetch_sub(a, v, __ATOMIC_SEQ_CST);                                             \
  }                                                                                                \
  QUILL_HOOK T __tsan_atomic##N##_fetch_and(volatile T* a, T v, int) {                             \
    atomic_access(a, sizeof(T), true);                                                             \
    return __atomic_fetch_and(a, v, __ATOMIC_SEQ_CST);                                             \
  }                                                                                                \
  QUILL_HOOK T __tsan_atomic##N##_fetch_or(volatile T* a, T v, int) {                              \
    atomic_access(a, sizeof(T), true);                                                             \
    return __atomic_fetch_or(a, v, __ATOMIC_SEQ_CST);                                              \
  }                                                                                                \
  QUILL_HOOK T __tsan_atomic##N##_fetch_xor(volatile T* a, T v, int) {                             \
    atomic_access(a, sizeof(T), true);                                                             \
    return __atomic_fetch_xor(a, v, __ATOMIC_SEQ_CST);                                             \
  }                                                                                                \
  QUILL_HOOK T __tsan_atomic##N##_fetch_nand(volatile T* a, T v, int) {                            \
    atomic_access(a, sizeof(T), true);                                                             \
    return __atomic_fetch_nand(a, v, __ATOMIC_SEQ_CST);                                            \
  }                                                                                                \
  QUILL_HOOK int __tsan_atomic##N##_compare_exchange_strong(volatile T* a, T* expected, T v, int,  \
                                                            int) {                                 \
    atomic_access(a, sizeof(T), true);                                                             \
    return __atomic_compare_exchange_n(a, expected, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); \
  }                                                                                                \
  QUILL_HOOK int __tsan_atomic##N##_compare_exchange_weak(volatile T* a, T* expected, T v, int,    \
                                                          int) {                                   \
    atomic_access(a, sizeof(T), true);                                                             \
    return __atomic_compare_exchange_n(a, expected, v, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);  \
  }                                                                                                \
  QUILL_HOOK T __tsan_atomic##N##_compare_exchange_val(volatile T* a, T expected, T v, int, int) { \
    atomic_access(a, sizeof(T), true);                                                             \
    __atomic_compare_exchange_n(a, &expected, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);       \
    return expected;                                                                               \
  }

QUILL_ATOMIC_HOOKS(8, std::uint8_t)
QUILL_ATOMIC_HOOKS(16, std::uint16_t)
QUILL_ATOMIC_HOOKS(32, std::uint32_t)
QUILL_ATOMIC_HOOKS(64, std::uint64_t)

// 16-byte atomics would need libatomic; nothing here uses them in earnest,
// so they are serialised by one lock.
using quill_u128 = unsigned __int128;

#define QUILL_WIDE_RMW(NAME, EXPR)                                                           \
  QUILL_HOOK quill_u128 __tsan_atomic128_##NAME(volatile quill_u128* a, quill_u128 v, int) { \
    atomic_access(a, 16, true);                                                              \
    std::lock_guard<std::mutex> lock(quill_emu::detail::wide_atomics);                       \
    const quill_u128 old = *a;                                                               \
    *a = (EXPR);                                                                             \
    return old;                                                                              \
  }

QUILL_WIDE_RMW(exchange, v)
QUILL_WIDE_RMW(fetch_add, old + v)
QUILL_WIDE_RMW(fetch_sub, old - v)
QUILL_WIDE_RMW(fetch_and, old& v)
QUILL_WIDE_RMW(fetch_or, old | v)
QUILL_WIDE_RMW(fetch_xor, old ^ v)
QUILL_WIDE_RMW(fetch_nand, ~(old& v))

QUILL_HOOK quill_u128 __tsan_atomic128_load(const volatile quill_u128* a, int) {
  atomic_access(a, 16, false);
  std::lock_guard<std::mutex> lock(quill_emu::detail::wide_atomics);
  return *a;
}

QUILL_HOOK void __tsan_atomic128_store(volatile quill_u128* a, quill_u128 v, int) {
  atomic_access(a, 16, true);
  std::lock_guard<std::mutex> lock(quill_emu::detail::wide_atomics);
  *a = v;
}

QUILL_HOOK int __tsan_atomic128_compare_exchange_strong(volatile quill_u128* a,
                                                        quill_u128* expected, quill_u128 v, int,
                                                        int) {
  atomic_access(a, 16, true);
  std::lock_guard<std::mutex> lock(quill_emu::detail::wide_atomics);
  if (*a == *expected) {
    *a = v;
    return 1;
  }
  *expected = *a;
  return 0;
}

QUILL_HOOK int __tsan_atomic128_compare_exchange_weak(volatile quill_u128* a, quill_u128* expected,
                                                      quill_u128 v, int m, int f) {
  return __tsan_atomic128_compare_exchange_strong(a, expected, v, m, f);
}

QUILL_HOOK quill_u128 __tsan_atomic128_compare_exchange_val(volatile quill_u128* a,
                                                            quill_u128 expected, quill_u128 v,
                                                            int m, int f) {
  __tsan_atomic128_compare_exchange_strong(a, &expected, v, m, f);
  return expected;
}
