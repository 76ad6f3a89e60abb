# CUTLASS and CuTe headers, from the installed nvidia-cutlass package.
execute_process(
  COMMAND ${Python_EXECUTABLE} -c
    "import importlib.util, os; s = importlib.util.find_spec('cutlass_library'); print(os.path.join(s.submodule_search_locations[0], 'source', 'include'))"
  OUTPUT_VARIABLE CUTLASS_INCLUDE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE cutlass_found)
if(NOT cutlass_found EQUAL 0 OR NOT EXISTS ${CUTLASS_INCLUDE_DIR}/cute/tensor.hpp)
  message(FATAL_ERROR "CUTLASS headers not found (nvidia-cutlass); run scripts/setup.sh")
endif()
message(STATUS "CUTLASS: ${CUTLASS_INCLUDE_DIR}")
add_library(quill_cutlass INTERFACE)
target_include_directories(quill_cutlass SYSTEM INTERFACE ${CUTLASS_INCLUDE_DIR})
