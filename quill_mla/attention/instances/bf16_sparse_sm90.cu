// The sparse attention launcher for bf16 queries (sm_90a); its attention
// kernels are the sparse instances of instances.json.

#include "attention/launcher.h"
#include "attention/sparse.h"

Launch_status run_mha_fwd_sparse_mla_bf16(Quill_fwd_mla_params& params, cudaStream_t stream) {
  using Kernel_traits = quill::Mla_kernel_traits<cutlass::bfloat16_t>;
  return run_quill_splitkv_fwd_mla<Kernel_traits, quill::SharedStorageMLA<Kernel_traits>, true>(
      params, stream);
}
