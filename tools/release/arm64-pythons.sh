#!/usr/bin/env bash
# arm64-pythons.sh [--into DIR]
# Debian's arm64 builds of CPython, unpacked into Debian roots (bookworm's
# 3.11; sid's 3.13, 3.14 and 3.15), for the aarch64 wheels: their headers
# and build configuration, and their interpreters under emulation. Prints
# "VERSION python3.X ROOT" for each; --into DIR records each as
# DIR/aarch64-VERSION/python and .../root. AUTHENTICATOR_ARM64=no: none.
set -euo pipefail
tools=$(cd "$(dirname "$0")/.." && pwd)
into=""
[ "${1:-}" != --into ] || into=${2:?--into needs a folder}
if [ "${AUTHENTICATOR_ARM64:-}" = no ]; then
  echo "skipped the aarch64 wheels: AUTHENTICATOR_ARM64=no" >&2
  exit 0
fi

packages() { for version in "$@"; do echo "python$version-dev python$version-venv"; done; }
while read -r suite versions; do
  # shellcheck disable=SC2046 # one word per package
  root=$("$tools/debian-root.sh" --suite "$suite" --arch arm64 --variant extract dash \
    $(packages $versions))
  for version in $versions; do
    echo "$version python$version $root"
    echo "found aarch64 CPython $version: python$version in the Debian $suite root $root" >&2
    if [ -n "$into" ]; then
      mkdir -p "$into/aarch64-$version"
      echo "python$version" >"$into/aarch64-$version/python"
      echo "$root" >"$into/aarch64-$version/root"
    fi
  done
done <<'EOF2'
bookworm 3.11
sid 3.13 3.14 3.15
EOF2
