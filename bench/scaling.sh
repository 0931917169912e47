#!/usr/bin/env bash
# bench/scaling.sh [ARGUMENTS...]: the scaling benchmark (bench/scaling.py,
# which takes the ARGUMENTS) on the first free-threaded CPython that
# tools/free-threaded-pythons.sh finds or builds, in the environment that
# tools/free-threaded-check.sh makes for it (.venv/ft-pyX.Yt).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/free-threaded-check.sh --setup >&2
read -r version _ < <(tools/free-threaded-pythons.sh 2>/dev/null)
exec ".venv/ft-py$version/bin/python" bench/scaling.py "$@"
