# The attention kernel instances and their launchers, from their one list
# (quill_mla/attention/instances/instances.json, which the SASS report reads
# too): a translation unit per instance, the header of their extern
# declarations, and a launcher unit per element type (with one more per
# element type that sparse instances serve), generated for both flavours. Sets
#   QUILL_ATTENTION_LAUNCHER_SOURCES  the generated launcher units;
#   QUILL_ATTENTION_INSTANCE_SOURCES  the generated instance units;
#   QUILL_GENERATED_INCLUDE_DIR       where attention/instances/declarations.h is.
set(_instances_dir ${PROJECT_SOURCE_DIR}/quill_mla/attention/instances)
set(_instances_list ${_instances_dir}/instances.json)
set(QUILL_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/generated)
set(_generated_dir ${QUILL_GENERATED_INCLUDE_DIR}/attention/instances)
# An edit of the list or of a template configures again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${_instances_list} ${_instances_dir}/instance.cu.in ${_instances_dir}/declarations.h.in
  ${_instances_dir}/launcher.cu.in ${_instances_dir}/sparse_launcher.cu.in)

file(READ ${_instances_list} _json)
string(JSON _count LENGTH "${_json}" instances)
math(EXPR _last "${_count} - 1")
set(QUILL_ATTENTION_INSTANCE_SOURCES "")
set(QUILL_INSTANCE_DECLARATIONS "")
set(_dense_elements "")
set(_sparse_elements "")
foreach(_i RANGE ${_last})
  string(JSON QUILL_INSTANCE_NAME GET "${_json}" instances ${_i} name)
  string(JSON _element GET "${_json}" instances ${_i} element)
  string(JSON _format GET "${_json}" instances ${_i} format)
  string(JSON _sparse GET "${_json}" instances ${_i} sparse)
  string(JSON QUILL_INSTANCE_ELEMENT GET "${_json}" element_types ${_element})
  string(JSON QUILL_INSTANCE_FORMAT GET "${_json}" formats ${_format})
  if(_sparse)
    set(QUILL_INSTANCE_SPARSE true)
    list(APPEND _sparse_elements ${_element})
  else()
    set(QUILL_INSTANCE_SPARSE false)
    list(APPEND _dense_elements ${_element})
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

# The launchers, in the order of the list's element types: the dense ones,
# then the sparse ones. Each holds its combine kernels and reaches the
# attention kernels through the declarations.
list(REMOVE_DUPLICATES _dense_elements)
list(REMOVE_DUPLICATES _sparse_elements)
string(JSON _element_count LENGTH "${_json}" element_types)
math(EXPR _last_element "${_element_count} - 1")
set(QUILL_ATTENTION_LAUNCHER_SOURCES "")
foreach(_kind dense sparse)
  foreach(_e RANGE ${_last_element})
    string(JSON QUILL_LAUNCHER_NAME MEMBER "${_json}" element_types ${_e})
    if(NOT QUILL_LAUNCHER_NAME IN_LIST _${_kind}_elements)
      continue()
    endif()
    string(JSON QUILL_LAUNCHER_ELEMENT GET "${_json}" element_types ${QUILL_LAUNCHER_NAME})
    string(MAKE_C_IDENTIFIER "${QUILL_LAUNCHER_NAME}" _file)
    if(_kind STREQUAL "dense")
      set(_source ${_generated_dir}/launcher_${_file}.cu)
      configure_file(${_instances_dir}/launcher.cu.in ${_source} @ONLY)
    else()
      set(_source ${_generated_dir}/launcher_${_file}_sparse.cu)
      configure_file(${_instances_dir}/sparse_launcher.cu.in ${_source} @ONLY)
    endif()
    list(APPEND QUILL_ATTENTION_LAUNCHER_SOURCES ${_source})
  endforeach()
endforeach()
