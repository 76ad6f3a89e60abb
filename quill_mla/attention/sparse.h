// The sparse attention launcher: the split-KV attention kernel whose key rows
// are the compacted slots of each query token (sparse_indices/sparse_indices.h), and
// the combine, for bf16 queries over 16-bit or grouped fp8 caches.
#pragma once

#include "common/launch_status.h"
#include "common/params.h"
#include "quill_platform/runtime.h"

// `params` as for queue_mha_fwd_splitkv_mla, with one "sequence" per query
// token: block_table_ptr its slot row, seqlens_k_ptr its count, seqlen_q its
// query heads of one key head. Non-causal. Returns why not when the record
// breaks the kernels' requirements (nothing is queued) or a launch is
// refused.
Launch_status run_mha_fwd_sparse_mla_bf16(Quill_fwd_mla_params& params, cudaStream_t stream);
