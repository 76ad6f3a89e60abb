# PyTorch's C++ headers and libraries, taken from the installed torch package.
execute_process(
  COMMAND ${Python_EXECUTABLE} -c
    "import os, torch; d = os.path.dirname(torch.__file__); print(d + ';' + str(int(torch._C._GLIBCXX_USE_CXX11_ABI)) + ';' + str(torch.version.cuda) + ';' + torch.__version__)"
  OUTPUT_VARIABLE torch_info OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE torch_found)
if(NOT torch_found EQUAL 0)
  message(FATAL_ERROR "PyTorch is not importable from ${Python_EXECUTABLE}; run scripts/setup.sh")
endif()
list(GET torch_info 0 TORCH_DIR)
list(GET torch_info 1 TORCH_CXX11_ABI)
list(GET torch_info 2 TORCH_CUDA_VERSION)
# The modules link against this exact PyTorch; the package refuses another.
list(GET torch_info 3 TORCH_VERSION)
message(STATUS "PyTorch: ${TORCH_VERSION} at ${TORCH_DIR} (CUDA ${TORCH_CUDA_VERSION})")

set(TORCH_INCLUDE_DIRS ${TORCH_DIR}/include ${TORCH_DIR}/include/torch/csrc/api/include)
set(TORCH_LIBRARY_DIR ${TORCH_DIR}/lib)

# Host parts of PyTorch: enough for operator registration and tensors.
add_library(quill_torch_cpu INTERFACE)
target_include_directories(quill_torch_cpu SYSTEM INTERFACE ${TORCH_INCLUDE_DIRS})
target_compile_definitions(quill_torch_cpu INTERFACE _GLIBCXX_USE_CXX11_ABI=${TORCH_CXX11_ABI})
target_link_directories(quill_torch_cpu INTERFACE ${TORCH_LIBRARY_DIR})
target_link_libraries(quill_torch_cpu INTERFACE c10 torch_cpu)
