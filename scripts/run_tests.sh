#!/usr/bin/env bash
# Sets everything up, builds both flavours and runs every test: the C++ tests
# of the emulated device and kernels (ctest), ptxas' report of the CUDA build,
# and the Python tests of both operators (pytest).
set -euo pipefail
repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "${repo_root}/scripts/versions.sh"

start=${SECONDS}
bash "${repo_root}/scripts/setup.sh"
echo "[tests] set-up and build: $((SECONDS - start)) s"

"${QUILL_MLA_VENV}/bin/python" "${repo_root}/scripts/ptxas_report.py" "${QUILL_MLA_BUILD_DIR}"

start=${SECONDS}
"${QUILL_MLA_VENV}/bin/ctest" --test-dir "${QUILL_MLA_BUILD_DIR}" --output-on-failure
echo "[tests] C++ tests: $((SECONDS - start)) s"

start=${SECONDS}
# Run from the tests folder so that the installed package is the one imported.
cd "${repo_root}/tests/python"
"${QUILL_MLA_VENV}/bin/python" -m pytest -p no:cacheprovider -q "$@"
echo "[tests] Python tests: $((SECONDS - start)) s"
