#!/usr/bin/env bash
# make-venv.sh PYTHON DIR [REQUIREMENTS-FILE]
# Creates (or reuses) a virtual environment in DIR for PYTHON, then builds and
# installs the module and the stand-in user store into it, with the packages
# of REQUIREMENTS-FILE. The module's build directory is kept per interpreter,
# so that a second run only recompiles what changed.
set -euo pipefail

python=$1
venv=$2
requirements=${3:-}
root=$(cd "$(dirname "$0")/.." && pwd)

if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv"
fi
pip=("$venv/bin/python" -m pip --disable-pip-version-check -q)
if [ -n "$requirements" ]; then
  "${pip[@]}" install -r "$requirements"
fi
tag=$("$venv/bin/python" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
"${pip[@]}" install "$root/userstore/standin"
"${pip[@]}" install --config-settings="build-dir=$root/build/$tag" "$root"
