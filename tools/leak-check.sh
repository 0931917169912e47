#!/usr/bin/env bash
# leak-check.sh [--python DEBUG-PYTHON] [PYTEST-ARGUMENT...]
# Builds the module against a debug CPython and runs
# tests/leaks/refcount_check.py: every operation on every path, rounds of
# AUTHENTICATOR_LEAK_CALLS calls (2000), must leave the interpreter's total
# reference count and allocated memory blocks flat. On Debian's python3-dbg
# with Debian's PyJWT and pytest, or on DEBUG-PYTHON (python3.15-dbg in a
# Debian root, say) with them from the package index (.venv/leaks-cpXYd).
set -euo pipefail
cd "$(dirname "$0")/.."

debug=/usr/bin/python3-dbg venv=""
if [ "${1:-}" = --python ]; then
  debug=${2:?--python needs an interpreter}
  venv=.venv/leaks-$("$debug" -c 'import sys; print("cp%d%dd" % sys.version_info[:2])')
  shift 2
  tools/system-deps.sh cmake
else
  tools/system-deps.sh python3-dbg python3-dev python3-jwt python3-pytest cmake
fi
if ! "$debug" -c 'import sys; sys.exit(not hasattr(sys, "gettotalrefcount"))'; then
  echo "$debug is not a debug build of CPython (no sys.gettotalrefcount)" >&2
  exit 1
fi
python=$debug
if [ -n "$venv" ]; then
  tools/make-venv.sh --python "$debug" --venv "$venv" --no-module --requirements tests/leaks/requirements.txt
  python=$PWD/$venv/bin/python
fi
build=build/dbg-$("$python" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')

# Debian's debug headers link to the release ones beside a pyconfig.h of their
# own; as system headers, GCC would follow the links to the release pyconfig.h
# and build without Py_DEBUG, where leaks bypass the interpreter's total.
/usr/bin/cmake -S . -B "$build" -DPython_EXECUTABLE="$python" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_NO_SYSTEM_FROM_IMPORTED=ON >/dev/null
/usr/bin/cmake --build "$build" --parallel "$(nproc)" >/dev/null

# No conftest or settings of the project: this is not the development environment.
export PYTHONPATH="$PWD/tests/leaks:$PWD/tests:$PWD/userstore/standin:$PWD/$build"
export PYTHONNOUSERSITE=1
exec "$python" -m pytest -q -p no:cacheprovider --noconftest -c /dev/null --rootdir tests/leaks \
  tests/leaks/refcount_check.py "$@"
