// The dispatch key the operators are registered for: CUDA tensors.
#pragma once

#include <c10/core/DispatchKey.h>

#define QUILL_DISPATCH_KEY c10::DispatchKey::CUDA
