#!/usr/bin/env bash
# test-wheel.sh PYTHON VENV WHEEL [REQUIREMENT...]
# Installs a built wheel of the module into a new virtual environment VENV
# (removed first) for PYTHON, with the stand-in user store, the test
# requirements and mypy, then runs from a folder outside the project, so
# that no source folder is on sys.path:
#   - the whole test suite (tests/) against the installed module;
#   - mypy's stubtest of the installed type stubs against the module.
# REQUIREMENTs (for example PyJWT==2.15.0) are installed together with the
# wheel, so that they pin its dependencies.
set -euo pipefail
python=$1
venv=$2
wheel=$3
shift 3
root=$(cd "$(dirname "$0")/.." && pwd)
case $venv in /*) ;; *) venv=$root/$venv ;; esac
case $wheel in /*) ;; *) wheel=$root/$wheel ;; esac

rm -rf "$venv"
"$python" -m venv "$venv"
pip=("$venv/bin/python" -m pip --disable-pip-version-check -q)
"${pip[@]}" install -r "$root/requirements-test.txt" -r "$root/tools/requirements-stubtest.txt"
"${pip[@]}" install "$root/userstore/standin"
"${pip[@]}" install "$wheel" "$@"

outside=$(mktemp -d)
trap 'rm -rf "$outside"' EXIT
cd "$outside"
"$venv/bin/python" -c 'import authenticator, jwt; print("module:", authenticator.__file__); print("PyJWT:", jwt.__version__)'
"$venv/bin/pytest" -q -p no:cacheprovider "$root/tests"
"$venv/bin/python" -m mypy.stubtest authenticator --allowlist "$root/tools/stubtest-allowlist.txt"
