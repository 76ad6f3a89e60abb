// The dispatch key the operators are registered for: host tensors stand for
// the emulated device's memory.
#pragma once

#include <c10/core/DispatchKey.h>

#define QUILL_DISPATCH_KEY c10::DispatchKey::CPU
