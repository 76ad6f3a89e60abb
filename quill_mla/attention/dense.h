// The attention launcher, instantiated per element type in launcher units that
// CMake generates from attention/instances/instances.json
// (attention/instances/launcher.cu.in).
#pragma once

#include "common/launch_status.h"
#include "common/params.h"
#include "quill_platform/runtime.h"

// Queues the split-KV attention kernel and the combine kernel for `params` on
// `stream`, or returns why not: the record breaks the kernels' requirements
// (then nothing is queued) or the runtime refuses a launch. Never raises and
// never waits for the device.
template <typename T, int kHeadDim>
Launch_status queue_mha_fwd_splitkv_mla(Quill_fwd_mla_params& params, cudaStream_t stream);

// The same for a direct caller without an error path: a failure ends the
// process with status 1, after its line on standard error.
template <typename T, int kHeadDim>
void run_mha_fwd_splitkv_mla(Quill_fwd_mla_params& params, cudaStream_t stream) {
  end_process_unless_ok(queue_mha_fwd_splitkv_mla<T, kHeadDim>(params, stream));
}
