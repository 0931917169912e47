#!/usr/bin/env bash
# tools-venv.sh DIR REQUIREMENTS-FILE...
# An environment for the project's build and check tools in DIR, on the first
# supported interpreter found, made by tools/make-venv.sh without the module.
set -euo pipefail
venv=$1
shift
root=$(cd "$(dirname "$0")/../.." && pwd)
requirements=()
for file in "$@"; do requirements+=(--requirements "$file"); done
exec "$root/tools/make-venv.sh" --python "$("$root/tools/find-pythons.sh" --first)" --venv "$venv" \
  --no-module "${requirements[@]}"
