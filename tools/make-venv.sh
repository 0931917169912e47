#!/usr/bin/env bash
# make-venv.sh --python PYTHON --venv DIR [--requirements FILE]...
#              [--build-dir DIR] [--pip-option OPTION]...
#
# Creates (or reuses) a virtual environment in DIR for PYTHON, installs the
# packages of each requirements FILE, then builds and installs the module and
# the stand-in user store into it. The module's build directory (relative to
# the project; build/cpXY by default) is kept, so that a second run only
# recompiles what changed. Each --pip-option goes to the module's install,
# for example --config-settings=cmake.build-type=Debug.
set -euo pipefail

usage() {
  sed -n '2,3p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

python=""
venv=""
build_dir=""
requirements=()
pip_options=()
while [ $# -gt 0 ]; do
  case $1 in
    --python) python=${2:?}; shift 2 ;;
    --venv) venv=${2:?}; shift 2 ;;
    --requirements) requirements+=("${2:?}"); shift 2 ;;
    --build-dir) build_dir=${2:?}; shift 2 ;;
    --pip-option) pip_options+=("${2:?}"); shift 2 ;;
    *) echo "make-venv.sh: unknown argument '$1'" >&2; usage ;;
  esac
done
[ -n "$python" ] && [ -n "$venv" ] || usage
root=$(cd "$(dirname "$0")/.." && pwd)

if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv"
fi
pip=("$venv/bin/python" -m pip --disable-pip-version-check -q)
for file in "${requirements[@]}"; do
  "${pip[@]}" install -r "$file"
done
if [ -z "$build_dir" ]; then
  build_dir=build/$("$venv/bin/python" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
fi
"${pip[@]}" install "$root/userstore/standin"
"${pip[@]}" install --config-settings="build-dir=$root/$build_dir" "${pip_options[@]}" "$root"
