#!/usr/bin/env bash
# The developer's loop: builds the module for one interpreter into
# .venv/pyX.Y (recompiling only what changed) and runs the suite there.
# It installs no system package and builds no wheel; `make test` does all.
#
# The interpreter: $PYTHON (a command or a path); else the CPython $VERSION
# (for example 3.13) that tools/find-pythons.sh finds; else the first supported
# one it finds (3.10 where there is one). Arguments go to pytest, for example
# `tools/quick-test.sh -k parse_callback -x`.
set -euo pipefail
cd "$(dirname "$0")/.."

python=${PYTHON:-}
if [ -z "$python" ]; then
  python=$(AUTHENTICATOR_VERSIONS=${VERSION:-${AUTHENTICATOR_VERSIONS:-}} tools/find-pythons.sh --first)
fi
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
venv=.venv/py$version
echo "=== CPython $version: $python -> $venv" >&2
tools/make-venv.sh --python "$python" --venv "$venv" --requirements requirements-test.txt
exec "$venv/bin/python" -m pytest -q -p no:cacheprovider tests "$@"
