#!/usr/bin/env bash
# Prints one line "VERSION INTERPRETER ROOT" for each CPython whose aarch64
# build the project makes wheels for and tests: Debian's arm64 packages, in
# Debian roots (tools/debian-root.sh) made once and kept in the user's cache.
#   - 3.11: bookworm's python3.11;
#   - 3.13, 3.14 and 3.15: sid's.
# Debian has no arm64 build of 3.10 or 3.12 in a suite that still carries
# its packages (bookworm has 3.11, trixie 3.13, sid 3.13 to 3.15).
# The roots only unpack the packages (mmdebstrap's extract variant), which
# needs no emulation; running their programs does (tools/with-arm64.sh).
# Each holds the interpreters' headers and build configuration (for the
# wheels), their venv module (for the tests) and a shell for tools/in-root.sh.
# Set AUTHENTICATOR_ARM64=no to build and test no aarch64 wheels.
set -euo pipefail
tools=$(cd "$(dirname "$0")/.." && pwd)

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
  done
done <<'EOF'
bookworm 3.11
sid 3.13 3.14 3.15
EOF
