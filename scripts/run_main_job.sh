#!/usr/bin/env bash
# Sets everything up, then runs the main job: one decode step of MLA
# attention (schedule, attention, combine) checked against a float64
# reference, on the GPU when there is one and on the emulated device
# otherwise.
set -euo pipefail
repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "${repo_root}/scripts/versions.sh"
bash "${repo_root}/scripts/setup.sh"
cd "${repo_root}/benchmarks"
exec "${QUILL_MLA_VENV}/bin/python" "${repo_root}/benchmarks/decode_step.py" "$@"
