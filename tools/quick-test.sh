#!/usr/bin/env bash
# The developer's loop: builds the module for one interpreter into
# .venv/pyX.Y (recompiling only what changed) and runs the suite there.
# It installs no system package and builds no wheel; `make test` does all.
#
# The interpreter: $PYTHON (a command or a path); else the CPython $VERSION
# (for example 3.13, or 3.15, which may run in a Debian root) that
# tools/find-pythons.sh finds; else the first supported one it finds on this
# machine (3.10 where there is one). Arguments go to pytest, whose options
# and tests/ as the default are in pyproject.toml, for example
# `tools/quick-test.sh -k parse_callback -x` or `tools/quick-test.sh tests/test_refresh.py`.
set -euo pipefail
cd "$(dirname "$0")/.."

python=${PYTHON:-} debian_root=""
if [ -z "$python" ] && [ -n "${VERSION:-}" ]; then
  found=$(mktemp -d)
  trap 'rm -rf "$found"' EXIT
  AUTHENTICATOR_VERSIONS=$VERSION tools/find-pythons.sh --into "$found" >/dev/null 2>&1 || true
  [ -e "$found/$VERSION/python" ] || { echo "no CPython $VERSION found; set PYTHON" >&2; exit 1; }
  python=$(<"$found/$VERSION/python") debian_root=$(<"$found/$VERSION/root")
elif [ -z "$python" ]; then
  python=$(tools/find-pythons.sh --first)
fi
at=(tools/in-root.sh "$debian_root")
version=$("${at[@]}" "$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
venv=.venv/py$version
echo "=== CPython $version: $python${debian_root:+ in $debian_root} -> $venv" >&2
"${at[@]}" tools/make-venv.sh --python "$python" --venv "$venv" --requirements requirements-test.txt
exec "${at[@]}" "$venv/bin/python" -m pytest "$@"
