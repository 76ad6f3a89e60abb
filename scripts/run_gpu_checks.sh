#!/usr/bin/env bash
# Everything a first hour on an H100 can confirm, in one command: builds,
# checks each platform primitive on its own against the emulated device, runs
# the Python suite on CUDA, runs compute-sanitizer (memcheck, racecheck,
# synccheck, initcheck) over the main job and a handful of decode shapes,
# compares CUDA with the emulated device on identical inputs, runs the
# decode-grid benchmark and prints each predicted figure of
# docs/performance.md beside the measured one, and runs the benchmarks of the
# performance model's unknowns beside its assumptions.
#
# Without a GPU it says so, runs what it can (the cross-check of the emulated
# device against itself in another thread order, the prediction table
# without measurements), prints the sanitizer command lines, and exits 0.
set -euo pipefail
repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "${repo_root}/scripts/versions.sh"
python="${QUILL_MLA_VENV}/bin/python"
checks="${repo_root}/scripts/gpu_checks.py"
results="${repo_root}/gpu_check_results"

log() { printf '[gpu checks] %s\n' "$*"; }

has_gpu() {
  command -v nvidia-smi >/dev/null 2>&1 && nvidia-smi -L 2>/dev/null | grep -q "^GPU "
}

if ! has_gpu; then
  log "no GPU on this machine: running the checks that need none"
  if ! "${python}" -c "import quill_mla" >/dev/null 2>&1; then
    bash "${repo_root}/scripts/setup.sh"
  fi
  "${python}" "${repo_root}/scripts/primitive_checks.py" "${QUILL_MLA_BUILD_DIR}" --emulated-only
  "${python}" "${checks}" cross-check --quick
  log "on a GPU these sanitizer runs follow (each must exit 0):"
  "${python}" "${checks}" sanitizer-commands | sed 's/^/    /'
  "${python}" "${checks}" predictions
  log "the performance model's benchmarks (quill_model_benchmarks) need a GPU"
  log "done (no GPU: nothing measured)"
  exit 0
fi

bash "${repo_root}/scripts/setup.sh"
"${python}" -c "import sys, torch, quill_mla
sys.exit(0 if torch.cuda.is_available() and quill_mla.cuda_ops is not None
         else 'a GPU, but the CUDA build of quill_mla does not load (see the import warning)')"
mkdir -p "${results}"

# First the platform primitives alone, one small kernel each against the
# emulated device's result: a wrong one is named here, not inferred later
# from an operator's output.
log "platform primitives against the emulated device"
"${python}" "${repo_root}/scripts/primitive_checks.py" "${QUILL_MLA_BUILD_DIR}"

log "Python suite (emulated and CUDA)"
(cd "${repo_root}/tests/python" && "${python}" -m pytest -p no:cacheprovider -q)

if command -v compute-sanitizer >/dev/null 2>&1; then
  while IFS= read -r command; do
    log "${command}"
    (cd "${repo_root}/benchmarks" && eval "${command}")
  done < <("${python}" "${checks}" sanitizer-commands)
else
  log "compute-sanitizer is not on PATH (it ships with the CUDA toolkit): skipped"
  exit 1
fi

log "CUDA against the emulated device on identical inputs"
"${python}" "${checks}" cross-check

log "decode-grid benchmark"
(cd "${repo_root}/benchmarks" &&
  "${python}" "${repo_root}/benchmarks/decode_grid.py" --out-dir "${results}/decode_grid")

"${python}" "${checks}" predictions --grid "${results}/decode_grid/decode_grid.json"

log "benchmarks of the performance model's unknowns, beside its assumptions"
PYTHONPATH="${repo_root}/scripts" "${python}" -m sass_report.benchmarks "${QUILL_MLA_BUILD_DIR}" |
  tee "${results}/model_benchmarks.txt"
log "done: results in ${results}"
