#!/usr/bin/env bash
# tools-venv.sh DIR REQUIREMENTS-FILE...
# Creates (or reuses) a virtual environment in DIR for the project's build
# and check tools, with the first supported interpreter found
# (tools/find-pythons.sh), and installs the packages of the requirements
# files into it. Prints nothing but pip's errors.
set -euo pipefail
venv=$1
shift
root=$(cd "$(dirname "$0")/.." && pwd)

if [ ! -x "$venv/bin/python" ]; then
  python=$("$root/tools/find-pythons.sh" --first)
  "$python" -m venv "$venv"
fi
requirements=()
for file in "$@"; do requirements+=(-r "$file"); done
"$venv/bin/python" -m pip --disable-pip-version-check -q install "${requirements[@]}"
