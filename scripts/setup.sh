#!/usr/bin/env bash
# Sets up a fresh machine: system packages, a Python environment with pinned
# dependencies, and both builds of the extension installed into it.
# Idempotent: a second run only rebuilds what changed.
set -euo pipefail

repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/versions.sh
source "${repo_root}/scripts/versions.sh"

log() { printf '[setup] %s\n' "$*"; }

install_system_packages() {
  local missing=()
  for pkg in "${APT_PACKAGES[@]}"; do
    local name="${pkg%%=*}" want="${pkg#*=}"
    local have
    have="$(dpkg-query -W -f='${Version}' "${name}" 2>/dev/null || true)"
    [[ "${have}" == "${want}" ]] || missing+=("${pkg}")
  done
  if ((${#missing[@]})); then
    log "apt: ${missing[*]}"
    local sudo=""
    [[ "$(id -u)" == 0 ]] || sudo="sudo"
    ${sudo} apt-get update -qq
    DEBIAN_FRONTEND=noninteractive ${sudo} apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null
  fi
}

make_python_env() {
  if [[ ! -x "${QUILL_MLA_VENV}/bin/python" ]]; then
    log "creating ${QUILL_MLA_VENV}"
    mkdir -p "$(dirname "${QUILL_MLA_VENV}")"
    python3 -m venv "${QUILL_MLA_VENV}"
  fi
  local stamp="${QUILL_MLA_VENV}/.quill-mla-pins"
  local pins
  local constraints="${repo_root}/scripts/constraints.txt"
  pins="$(printf '%s\n' "${PIP_PACKAGES[@]}" "${PIP_PACKAGES_NO_DEPS[@]}"; cat "${constraints}")"
  if [[ ! -f "${stamp}" || "$(cat "${stamp}")" != "${pins}" ]]; then
    log "pip: ${PIP_PACKAGES[*]} ${PIP_PACKAGES_NO_DEPS[*]}"
    "${QUILL_MLA_VENV}/bin/python" -m pip install -q -c "${constraints}" "${PIP_PACKAGES[@]}"
    # CUTLASS is used for its C++ headers only; its Python tooling is not needed.
    "${QUILL_MLA_VENV}/bin/python" -m pip install -q --no-deps -c "${constraints}" \
      "${PIP_PACKAGES_NO_DEPS[@]}"
    printf '%s' "${pins}" >"${stamp}"
  fi
}

# Builds both flavours (and the C++ tests) in build/wheel and installs the
# package into the environment. The build directory is kept, so a rebuild
# only compiles what changed.
install_extension() {
  log "building and installing quill_mla (CUDA and emulated builds, C++ tests)"
  CMAKE_BUILD_PARALLEL_LEVEL="${QUILL_MLA_JOBS:-$(nproc)}" "${QUILL_MLA_VENV}/bin/python" -m pip install -q \
    --no-build-isolation --no-deps \
    --config-settings=build-dir="${QUILL_MLA_BUILD_DIR}" \
    --config-settings=cmake.define.QUILL_MLA_BUILD_TESTS=ON \
    "${repo_root}"
}

install_system_packages
make_python_env
if [[ "${QUILL_MLA_SKIP_INSTALL:-0}" != 1 ]]; then
  install_extension
fi
log "done: ${QUILL_MLA_VENV}"
