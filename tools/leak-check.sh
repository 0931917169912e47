#!/usr/bin/env bash
# Reference-leak check: builds the module against Debian's debug interpreter
# (python3-dbg, which has sys.gettotalrefcount) and calls every operation on
# every path many times, failing when the interpreter's total reference count
# or its count of allocated memory blocks grows (tests/leaks/refcount_check.py).
# PyJWT and pytest come from Debian's packages for that interpreter; the user
# store is the stand-in (userstore/standin), used from the source tree, with
# the pure-Python bcrypt of tests/leaks/; the tests' helpers come from tests/.
# Warnings are ignored during the measured calls, so that a library warning
# on every call (a deprecated argument) is not taken for a leak of the module
# by way of pytest's records of its warnings.
#
# With --python DEBUG-PYTHON it checks that debug interpreter instead (for
# example python3.15-dbg in a Debian root), with PyJWT and pytest from the
# package index in a virtual environment of its own (.venv/leaks-cpXYd).
#
# AUTHENTICATOR_LEAK_CALLS sets the calls per measured round (2000). Further
# arguments go to pytest, for example -k parse_callback.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = --python ]; then
  debug=${2:?--python needs an interpreter}
  shift 2
  tools/system-deps.sh cmake
  venv=.venv/leaks-$("$debug" -c 'import sys; print("cp%d%dd" % sys.version_info[:2])')
  tools/make-venv.sh --python "$debug" --venv "$venv" --no-module \
    --requirements tests/leaks/requirements.txt
  python=$PWD/$venv/bin/python
else
  tools/system-deps.sh python3-dbg python3-dev python3-jwt python3-pytest cmake
  python=/usr/bin/python3-dbg
fi
if ! "$python" -c 'import sys; sys.exit(not hasattr(sys, "gettotalrefcount"))'; then
  echo "$python is not a debug build of CPython (no sys.gettotalrefcount)" >&2
  exit 1
fi
tag=$("$python" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
build=build/dbg-$tag

# Debian's debug headers are symbolic links into the release headers, next
# to a pyconfig.h of their own. Included as system headers, GCC follows the
# links and picks up the release pyconfig.h: the module then compiles without
# Py_DEBUG, its reference counting bypasses the interpreter's total, and no
# leak in it can be seen. Plain include directories keep the debug one.
/usr/bin/cmake -S . -B "$build" -DPython_EXECUTABLE="$python" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_NO_SYSTEM_FROM_IMPORTED=ON >/dev/null
/usr/bin/cmake --build "$build" --parallel "$(nproc)" >/dev/null

# No conftest and no configuration file of the project: this run uses
# Debian's pytest and packages, not the development environment.
export PYTHONPATH="$PWD/tests/leaks:$PWD/tests:$PWD/userstore/standin:$PWD/$build"
export PYTHONNOUSERSITE=1
exec "$python" -m pytest -q -p no:cacheprovider --noconftest -c /dev/null --rootdir tests/leaks \
  tests/leaks/refcount_check.py "$@"
