// Schedule launcher: queues the schedule kernel for one batch.
#pragma once

#include "common/params.h"
#include "quill_platform/runtime.h"

// Ends the process with status 1 (after one line on standard error) when the
// batch holds MaxBatchSize sequences or more, or when the launch is refused.
void get_mla_metadata_func(Mla_metadata_params& params, cudaStream_t stream);
