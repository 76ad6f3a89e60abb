#!/usr/bin/env bash
# Compiler launcher for nvcc: runs the compile command unchanged and keeps
# ptxas' resource report (-Xptxas=-v) next to the object file as <obj>.ptxas,
# so that scripts/ptxas_report.py can print it for every kernel of the build.
set -uo pipefail
object=""
previous=""
for arg in "$@"; do
  [[ "${previous}" == "-o" ]] && object="${arg}"
  previous="${arg}"
done
log="$(mktemp)"
"$@" 2>"${log}"
status=$?
grep -v -E '^ptxas info|bytes stack frame' "${log}" >&2 || true
if [[ -n "${object}" ]]; then
  grep -E '^ptxas info|bytes stack frame' "${log}" >"${object}.ptxas" || true
fi
rm -f "${log}"
exit "${status}"
