// The attention launcher, instantiated per element type in
// attention/instances/bf16_sm90.cu and attention/instances/fp16_sm90.cu.
#pragma once

#include "common/params.h"
#include "quill_platform/runtime.h"

// Queues the split-KV attention kernel and the combine kernel for `params` on
// `stream`. Ends the process with status 1 (after one line on standard
// error) when the record breaks the kernels' requirements or a launch is
// refused; never raises and never waits for the device.
template <typename T, int kHeadDim>
void run_mha_fwd_splitkv_mla(Quill_fwd_mla_params& params, cudaStream_t stream);
