# The build hash names the extension modules and their operator namespaces:
# 13 lowercase hex digits of a digest of every source that goes into them.
file(GLOB_RECURSE quill_hashed_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/quill_mla/*
  ${PROJECT_SOURCE_DIR}/torch-ext/*.cpp
  ${PROJECT_SOURCE_DIR}/torch-ext/*.h
  ${PROJECT_SOURCE_DIR}/platform/*)
list(SORT quill_hashed_sources)
set(quill_digests "")
foreach(source IN LISTS quill_hashed_sources)
  file(SHA256 ${source} digest)
  string(APPEND quill_digests "${digest}")
endforeach()
string(SHA256 quill_digest "${quill_digests}")
string(SUBSTRING "${quill_digest}" 0 13 QUILL_BUILD_HASH)
message(STATUS "Build hash: ${QUILL_BUILD_HASH}")
