// Work the emulator does on a device thread's behalf (bookkeeping, reports)
// is not an access of the kernel: inline library code it runs may be the
// instrumented copy from a kernel's translation unit, whose heap accesses
// would otherwise be checked as the kernel's global accesses.
#pragma once

#include "access_context.h"

namespace quill_emu::detail {

class Emulator_work {
 public:
  Emulator_work() : saved_(tls_access) { tls_access = nullptr; }
  Emulator_work(const Emulator_work&) = delete;
  Emulator_work& operator=(const Emulator_work&) = delete;
  ~Emulator_work() { tls_access = saved_; }

 private:
  Access_context* saved_;
};

}  // namespace quill_emu::detail
