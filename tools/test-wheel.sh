#!/usr/bin/env bash
# test-wheel.sh PYTHON VENV WHEEL [REQUIREMENT...]
# Installs a built wheel of the module into a new virtual environment VENV
# (removed first) for PYTHON, with the stand-in user store, the test
# requirements and mypy, then runs from a folder outside the project, so
# that no source folder is on sys.path:
#   - the whole test suite (tests/) against the installed module;
#   - mypy's stubtest of the installed type stubs against the module.
# Every version comes from the lock (requirements.lock, as constraints:
# tools/constraints.sh), except for the packages that REQUIREMENTs name (for
# example PyJWT==2.15.0): those are installed together with the wheel, in
# place of the lock's pins.
set -euo pipefail
python=$1
venv=$2
wheel=$3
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
