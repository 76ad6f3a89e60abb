// The sparse attention kernel for bf16 queries over a grouped fp8 key cache
// (sm_90a); the launcher reaches it through the extern declaration of
// attention/launcher.h.

#include "attention/launcher.h"

template void launch_attention<cutlass::bfloat16_t, Kv_cache_format::kFp8Grouped, true>(
    Quill_fwd_mla_params& params, cudaStream_t stream);
