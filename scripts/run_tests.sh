#!/usr/bin/env bash
# Sets everything up, builds both flavours and runs every test: the C++ tests
# of the emulated device and kernels (ctest, then again built with
# AddressSanitizer), ptxas' report of the CUDA build, and the Python tests of
# both operators (pytest).
set -euo pipefail
repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "${repo_root}/scripts/versions.sh"

start=${SECONDS}
bash "${repo_root}/scripts/setup.sh"
echo "[tests] set-up and build: $((SECONDS - start)) s"

"${QUILL_MLA_VENV}/bin/python" "${repo_root}/scripts/ptxas_report.py" "${QUILL_MLA_BUILD_DIR}"
"${QUILL_MLA_VENV}/bin/python" "${repo_root}/scripts/sass_report" "${QUILL_MLA_BUILD_DIR}"

start=${SECONDS}
"${QUILL_MLA_VENV}/bin/ctest" --test-dir "${QUILL_MLA_BUILD_DIR}" --output-on-failure
echo "[tests] C++ tests: $((SECONDS - start)) s"

start=${SECONDS}
# The emulator and the C++ tests once more under AddressSanitizer, in their own
# build: no CUDA flavour, no Python module. It checks the host side's memory
# (the emulator, the launchers, the tests) and the kernels' own stack (arrays
# and fragments overrun or used after their scope): heap, stack and global
# overflows, use after free and after scope, double frees and leaks. Built
# by clang: with GCC's use-after-scope instrumentation a CuTe-heavy kernel
# unit compiles four to ten times slower than with clang's (180 to 605 s
# against 40 to 56 s). -O1 halves the instrumented compile of CuTe-heavy
# tests against -O3 and keeps the reports exact.
asan_dir="${repo_root}/build/asan"
"${QUILL_MLA_VENV}/bin/cmake" -S "${repo_root}" -B "${asan_dir}" -G Ninja \
  -DPython_EXECUTABLE="${QUILL_MLA_VENV}/bin/python" \
  -DCMAKE_MAKE_PROGRAM="${QUILL_MLA_VENV}/bin/ninja" \
  -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
  -DQUILL_MLA_BUILD_CUDA=OFF -DQUILL_MLA_BUILD_EMULATED=OFF -DQUILL_MLA_BUILD_TESTS=ON \
  -DQUILL_MLA_SANITIZE=address >/dev/null
"${QUILL_MLA_VENV}/bin/cmake" --build "${asan_dir}" --parallel "${QUILL_MLA_JOBS:-$(nproc)}"
# The sanitizer writes to files, not to the tests' stderr: the fibers switch
# with swapcontext, on whose first use it prints a note, and death tests match
# a child's whole stderr. A finding still fails its test (the process exits
# non-zero); every report is printed here and fails the step.
asan_logs="${asan_dir}/sanitizer-logs"
rm -rf "${asan_logs}"
mkdir -p "${asan_logs}"
asan_status=0
ASAN_OPTIONS="log_path=${asan_logs}/asan" "${QUILL_MLA_VENV}/bin/ctest" --test-dir "${asan_dir}" \
  --output-on-failure -j "${QUILL_MLA_JOBS:-$(nproc)}" || asan_status=$?
for report in $(grep -l -E "ERROR: (Address|Leak)Sanitizer" "${asan_logs}"/asan.* 2>/dev/null); do
  cat "${report}"
  asan_status=1
done
echo "[tests] C++ tests under AddressSanitizer: $((SECONDS - start)) s"
if ((asan_status != 0)); then exit "${asan_status}"; fi

start=${SECONDS}
# Run from the tests folder so that the installed package is the one imported.
cd "${repo_root}/tests/python"
"${QUILL_MLA_VENV}/bin/python" -m pytest -p no:cacheprovider -q "$@"
echo "[tests] Python tests: $((SECONDS - start)) s"
