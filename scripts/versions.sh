# Pinned dependencies, read by setup.sh. One place to change a version.
# shellcheck disable=SC2034

# Where the Python environment lives. Outside the checkout, so that fresh
# clones on the same machine reuse the (large) PyTorch installation.
QUILL_MLA_VENV="${QUILL_MLA_VENV:-${HOME}/.cache/quill-mla/venv-torch2.14.1-cu13}"

# Where both builds and the C++ tests are compiled.
QUILL_MLA_BUILD_DIR="${QUILL_MLA_BUILD_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/wheel}"

APT_PACKAGES=(
  # clang and its sanitizer runtime: the AddressSanitizer build of the C++
  # tests (scripts/run_tests.sh).
  "clang-14=1:14.0.6-12"
  "libclang-rt-14-dev=1:14.0.6-12"
  "libboost-context1.81-dev=1.81.0-5+deb12u1"
  "libgtest-dev=1.12.1-0.2"
  "ninja-build=1.11.1-2~deb12u1"
)

PIP_PACKAGES=(
  "torch==2.14.1"
  "numpy==2.4.6"
  "pytest==9.0.3"
  "scikit-build-core==0.11.6"
  "cmake==4.1.2"
  "ninja==1.13.0"
  "ruff==0.14.0"
  "matplotlib==3.11.2"  # the benchmark's plots
)
PIP_PACKAGES_NO_DEPS=(
  "nvidia-cutlass==4.2.0.0"
)
