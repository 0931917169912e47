#!/usr/bin/env bash
# bench/scaling.sh [ARGUMENTS...]: the scaling benchmark (bench/scaling.py,
# which takes the ARGUMENTS) on the first free-threaded CPython that
# tools/free-threaded-pythons.sh finds or builds, in the environment that
# tools/free-threaded-check.sh makes for it (.venv/ft-pyX.Yt).
set -euo pipefail
cd "$(dirname "$0")/.."
read -r version python < <(tools/free-threaded-pythons.sh)
tools/free-threaded-check.sh --setup "$python" >&2
exec ".venv/ft-py$version/bin/python" bench/scaling.py "$@"
