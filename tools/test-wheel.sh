#!/usr/bin/env bash
# test-wheel.sh PYTHON VENV WHEEL [REQUIREMENT...]
# Installs WHEEL into a new environment VENV of PYTHON with the stand-in store
# and the test tools, at the lock's versions but for the packages that the
# REQUIREMENTs name (PyJWT==2.15.0, say), and from a folder outside the
# project runs the whole suite and mypy's stubtest on the installed module.
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: test-wheel.sh PYTHON VENV WHEEL [REQUIREMENT...]" >&2; exit 2; }
python=$1 venv=$2 wheel=$3
shift 3
source "$(dirname "$0")/wheel-test-common.sh"

"$python" -m venv "$venv"
pip=("$venv/bin/python" -m pip --disable-pip-version-check -q install
  --constraint "$("$root/tools/constraints.sh" "$@")")
"${pip[@]}" "${test_requirements[@]}"
"${pip[@]}" "$("$root/tools/standin-wheel.sh" "$venv/bin/python")"
"${pip[@]}" "$wheel" "$@"

outside=$(mktemp -d)
trap 'rm -rf "$outside"' EXIT
cd "$outside"
show_module
run_suite "$root/tests"
run_stubtest
