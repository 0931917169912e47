#!/usr/bin/env bash
# Builds the module into its own virtual environment, with the stand-in user
# store, and runs the example sign-in flow.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/system-deps.sh
found=$(tools/find-pythons.sh 2>/dev/null)
if [ -z "$found" ]; then
  echo "no supported CPython (3.10 to 3.13) found; set AUTHENTICATOR_PYTHONS" >&2
  exit 1
fi
# The first interpreter found: 3.10 where there is one.
python=$(echo "$found" | head -n 1 | cut -d' ' -f2-)
echo "building with $python" >&2
tools/make-venv.sh "$python" .venv/demo
exec .venv/demo/bin/python examples/sign_in.py
