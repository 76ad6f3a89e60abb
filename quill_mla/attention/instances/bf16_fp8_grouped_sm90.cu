// The attention kernels for bf16 queries over a grouped fp8 key cache (sm_90a), in a
// translation unit of their own: the launcher reaches them through the extern
// declarations of attention/launcher.h.

#include "attention/launcher.h"

template void launch_attention<cutlass::bfloat16_t, Kv_cache_format::kFp8Grouped>(
    Quill_fwd_mla_params& params, cudaStream_t stream);
