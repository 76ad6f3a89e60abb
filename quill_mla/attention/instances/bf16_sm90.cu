// The attention launcher and its kernels for bf16 (sm_90a).

#include "attention/launcher.h"

template void run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>(Quill_fwd_mla_params& params,
                                                                cudaStream_t stream);
