#!/usr/bin/env bash
# Sets everything up, then runs the decode-grid benchmark: the full grid with
# the PyTorch baseline and rooflines on a GPU, a reduced grid on the emulated
# device otherwise (CPU times). Files go to decode_grid_results/ in the
# checkout unless --out-dir says otherwise; other arguments are passed on.
set -euo pipefail
repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "${repo_root}/scripts/versions.sh"
bash "${repo_root}/scripts/setup.sh"
cd "${repo_root}/benchmarks"
exec "${QUILL_MLA_VENV}/bin/python" "${repo_root}/benchmarks/decode_grid.py" \
  --out-dir "${repo_root}/decode_grid_results" "$@"
