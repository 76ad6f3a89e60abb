# The sources of the extension, one list for both flavours: flavours/cuda
# compiles them with nvcc for Hopper, flavours/emulated with the host compiler
# against the emulated device. Each flavour adds only what its platform needs.
# After attention_instances.cmake. Sets
#   QUILL_KERNEL_SOURCES     device code without warpgroup MMAs (sm_90): the
#                            schedule, the merge, the cache writer, the sparse
#                            index compaction;
#   QUILL_ATTENTION_SOURCES  the attention launchers and instances, generated
#                            from instances.json (warpgroup MMAs: sm_90a);
#   QUILL_ENTRY_SOURCES      the operators' entry points, host code only (C++);
#   QUILL_BINDING_SOURCES    the operators' registration.
set(_src ${PROJECT_SOURCE_DIR})
set(QUILL_KERNEL_SOURCES
  ${_src}/quill_mla/schedule/metadata.cu
  ${_src}/quill_mla/merge/merge.cu
  ${_src}/quill_mla/writer/kv_cache_write.cu
  ${_src}/quill_mla/sparse_indices/sparse_indices.cu)
set(QUILL_ATTENTION_SOURCES
  ${QUILL_ATTENTION_LAUNCHER_SOURCES}
  ${QUILL_ATTENTION_INSTANCE_SOURCES})
set(QUILL_ENTRY_SOURCES
  ${_src}/quill_mla/api/mla_api.cpp
  ${_src}/quill_mla/api/kv_cache_write_api.cpp
  ${_src}/quill_mla/api/sparse_mla_api.cpp
  ${_src}/quill_mla/api/merge_api.cpp
  ${_src}/quill_mla/api/cache_formats.cpp
  ${_src}/quill_mla/api/dense_call.cpp)
set(QUILL_BINDING_SOURCES ${_src}/torch-ext/torch_binding.cpp)
