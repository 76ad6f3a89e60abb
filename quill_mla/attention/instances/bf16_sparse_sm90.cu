// The sparse attention launcher and its kernel over 16-bit caches for bf16
// queries (sm_90a); the grouped fp8 kernel is in a translation unit of its
// own.

#include "attention/launcher.h"
#include "attention/sparse.h"

template void launch_attention<cutlass::bfloat16_t, Kv_cache_format::k16Bit, true>(
    Quill_fwd_mla_params& params, cudaStream_t stream);

void run_mha_fwd_sparse_mla_bf16(Quill_fwd_mla_params& params, cudaStream_t stream) {
  QUILL_ASSERT(params.d_v == 512);
  QUILL_ASSERT(params.k_ptr == params.v_ptr);
  QUILL_ASSERT(!params.is_causal);
  using Kernel_traits =
      quill::Quill_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::bfloat16_t, 512>;
  run_quill_splitkv_fwd_mla<Kernel_traits, quill::SharedStorageMLA<Kernel_traits>, true>(params,
                                                                                         stream);
}
