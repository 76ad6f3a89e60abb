# The attention kernel instances, from their one list
# (quill_mla/attention/instances/instances.json, which the SASS report reads
# too): a translation unit per instance and the header of their extern
# declarations, generated for both flavours. Sets
#   QUILL_ATTENTION_INSTANCE_SOURCES  the generated translation units;
#   QUILL_GENERATED_INCLUDE_DIR       where attention/instances/declarations.h is.
set(_instances_dir ${PROJECT_SOURCE_DIR}/quill_mla/attention/instances)
set(_instances_list ${_instances_dir}/instances.json)
set(QUILL_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/generated)
set(_generated_dir ${QUILL_GENERATED_INCLUDE_DIR}/attention/instances)
# An edit of the list or of a template configures again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${_instances_list} ${_instances_dir}/instance.cu.in ${_instances_dir}/declarations.h.in)

file(READ ${_instances_list} _json)
string(JSON _count LENGTH "${_json}" instances)
math(EXPR _last "${_count} - 1")
set(QUILL_ATTENTION_INSTANCE_SOURCES "")
set(QUILL_INSTANCE_DECLARATIONS "")
foreach(_i RANGE ${_last})
  string(JSON QUILL_INSTANCE_NAME GET "${_json}" instances ${_i} name)
  string(JSON _element GET "${_json}" instances ${_i} element)
  string(JSON _format GET "${_json}" instances ${_i} format)
  string(JSON _sparse GET "${_json}" instances ${_i} sparse)
  string(JSON QUILL_INSTANCE_ELEMENT GET "${_json}" element_types ${_element})
  string(JSON QUILL_INSTANCE_FORMAT GET "${_json}" formats ${_format})
  if(_sparse)
    set(QUILL_INSTANCE_SPARSE true)
  else()
    set(QUILL_INSTANCE_SPARSE false)
  endif()
  string(MAKE_C_IDENTIFIER "${QUILL_INSTANCE_NAME}" _file)
  set(_source ${_generated_dir}/instance_${_file}.cu)
  if(_source IN_LIST QUILL_ATTENTION_INSTANCE_SOURCES)
    message(FATAL_ERROR "${_instances_list}: two instances named like \"${QUILL_INSTANCE_NAME}\"")
  endif()
  configure_file(${_instances_dir}/instance.cu.in ${_source} @ONLY)
  list(APPEND QUILL_ATTENTION_INSTANCE_SOURCES ${_source})
  string(APPEND QUILL_INSTANCE_DECLARATIONS
    "extern template Launch_status launch_attention_kernel<${QUILL_INSTANCE_ELEMENT}, "
    "Kv_cache_format::${QUILL_INSTANCE_FORMAT}, ${QUILL_INSTANCE_SPARSE}>(\n"
    "    Quill_fwd_mla_params&, cudaStream_t);\n")
endforeach()
configure_file(${_instances_dir}/declarations.h.in ${_generated_dir}/declarations.h @ONLY)
