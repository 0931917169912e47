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
  # The whole list first: cutting the pipe short would end find-pythons.sh
  # with SIGPIPE.
  found=$("$root/tools/find-pythons.sh" 2>/dev/null)
  python=$(sed -n '1s/^[^ ]* //p' <<<"$found")
  if [ -z "$python" ]; then
    echo "no supported CPython (3.10 to 3.13) found; set AUTHENTICATOR_PYTHONS" >&2
    exit 1
  fi
  "$python" -m venv "$venv"
fi
requirements=()
for file in "$@"; do requirements+=(-r "$file"); done
"$venv/bin/python" -m pip --disable-pip-version-check -q install "${requirements[@]}"
