// The attention launcher for fp16 and its combine kernels (sm_90a); the attention
// kernels are the instances of instances.json, each in a translation unit of
// its own.

#include "attention/launcher.h"

template Launch_status queue_mha_fwd_splitkv_mla<cutlass::half_t, 576>(Quill_fwd_mla_params& params,
                                                                       cudaStream_t stream);
