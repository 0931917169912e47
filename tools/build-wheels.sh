#!/usr/bin/env bash
# Builds and repairs a wheel of the module for every supported interpreter
# found (tools/find-pythons.sh), each where that interpreter runs
# (tools/build-wheel.sh, through tools/in-root.sh for one in a Debian root),
# and leaves the repaired wheels in dist/. Then checks them with
# tools/check-wheels.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/system-deps.sh
found=$(tools/find-pythons.sh)
if [ -z "$found" ]; then
  echo "no supported CPython (3.10 to 3.15) found; set AUTHENTICATOR_PYTHONS" >&2
  exit 1
fi

mkdir -p dist
rm -f dist/signin_authenticator-*.whl
while read -r version python debian_root; do
  echo "=== wheel for CPython $version: $python${debian_root:+ in $debian_root}" >&2
  tools/in-root.sh "$debian_root" tools/build-wheel.sh "$python"
done <<<"$found"

exec tools/check-wheels.sh
