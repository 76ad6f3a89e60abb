// Schedule launcher: queues the schedule kernel for one batch.
#pragma once

#include "common/launch_status.h"
#include "common/params.h"
#include "quill_platform/runtime.h"

// Returns why not when the batch holds MaxBatchSize sequences or more
// (nothing is queued) or when the launch is refused.
Launch_status queue_mla_metadata(const Mla_metadata_params& params, cudaStream_t stream);

// The same for a direct caller without an error path: a failure ends the
// process with status 1, after its line on standard error.
inline void get_mla_metadata_func(const Mla_metadata_params& params, cudaStream_t stream) {
  end_process_unless_ok(queue_mla_metadata(params, stream));
}
