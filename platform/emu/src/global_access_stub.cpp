// Until the device keeps a registry of its memory, every global access is
// taken as valid.

#include "global_access.h"

namespace quill_emu::detail {

void on_global_access(const void*, std::size_t, bool) {}

}  // namespace quill_emu::detail
