# QUILL_MLA_SANITIZE=address builds the emulated device, the kernels compiled
# for it and the C++ tests with AddressSanitizer: quill_emu links
# quill_sanitize publicly, so everything that links the emulator is
# instrumented and linked with the runtime. scripts/run_tests.sh builds it
# with clang: GCC's use-after-scope instrumentation of the CuTe-heavy kernel
# units takes four to ten times as long to compile.
set(QUILL_MLA_SANITIZE "" CACHE STRING
  "Sanitizer for the emulator, its kernels and the C++ tests: address, or empty for none")

add_library(quill_sanitize INTERFACE)
if(QUILL_MLA_SANITIZE STREQUAL "address")
  # A Python extension module would need the sanitizer runtime preloaded into
  # the interpreter; the instrumented build is for the C++ tests only.
  if(QUILL_MLA_BUILD_EMULATED)
    message(FATAL_ERROR
      "QUILL_MLA_SANITIZE=address instruments the emulator and the C++ tests only: "
      "configure it with -DQUILL_MLA_BUILD_EMULATED=OFF")
  endif()
  target_compile_options(quill_sanitize INTERFACE -fsanitize=address -fno-omit-frame-pointer)
  target_link_options(quill_sanitize INTERFACE -fsanitize=address)
  # GCC announces the sanitizer with __SANITIZE_ADDRESS__; clang 14 only
  # through __has_feature. The emulator's larger fiber stacks and its
  # unpoisoning of dropped stacks, and the tests that skip fork with another
  # thread in the allocator, key on the macro: without it a clang build ran
  # them as if uninstrumented (a forked child hung on the allocator's lock).
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_definitions(quill_sanitize INTERFACE __SANITIZE_ADDRESS__=1)
  endif()
elseif(NOT QUILL_MLA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUILL_MLA_SANITIZE: unknown sanitizer '${QUILL_MLA_SANITIZE}' (address, or empty)")
endif()
