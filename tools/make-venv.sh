#!/usr/bin/env bash
# make-venv.sh PYTHON DIR [REQUIREMENTS-FILE [BUILD-DIR [PIP-OPTION...]]]
# Creates (or reuses) a virtual environment in DIR for PYTHON, then builds and
# installs the module and the stand-in user store into it, with the packages
# of REQUIREMENTS-FILE. The module's build directory (BUILD-DIR, relative to
# the project; build/cpXY by default) is kept, so that a second run only
# recompiles what changed. PIP-OPTIONs go to the module's install, for
# example further --config-settings.
set -euo pipefail

python=$1
venv=$2
requirements=${3:-}
build_dir=${4:-}
shift $(($# < 4 ? $# : 4))
root=$(cd "$(dirname "$0")/.." && pwd)

if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv"
fi
pip=("$venv/bin/python" -m pip --disable-pip-version-check -q)
if [ -n "$requirements" ]; then
  "${pip[@]}" install -r "$requirements"
fi
if [ -z "$build_dir" ]; then
  build_dir=build/$("$venv/bin/python" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
fi
"${pip[@]}" install "$root/userstore/standin"
"${pip[@]}" install --config-settings="build-dir=$root/$build_dir" "$@" "$root"
