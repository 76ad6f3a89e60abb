// The attention launcher and its kernels for fp16 (sm_90a).

#include "attention/launcher.h"

template void run_mha_fwd_splitkv_mla<cutlass::half_t, 576>(Quill_fwd_mla_params& params,
                                                            cudaStream_t stream);
