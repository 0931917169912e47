#!/usr/bin/env bash
# reproduce.sh
# Checks that the wheels reproduce: builds them here (tools/release/build-wheels.sh,
# into dist/), then again in a clean clone of this checkout's commit in a
# temporary folder, and compares the two dist/ folders byte for byte
# (tools/release/compare_wheels.py prints every wheel's sha256 in both builds, and
# what differs inside a wheel that does not match). The clone is removed
# afterwards.
#
# The clone builds with the same settings and the same cache (the Zig
# toolchain, the Debian roots); a cold cache checks those as well (XDG_CACHE_HOME=an empty folder, for both
# builds, at the cost of building everything again).
#
# Only a committed tree can be checked: the clone has the commit and
# nothing else, so changes to tracked files make it fail at once.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "reproduce.sh: the checkout has changes that are not committed; commit them first" >&2
  git status --short --untracked-files=no >&2
  exit 1
fi
commit=$(git rev-parse HEAD)

tools/release/build-wheels.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/authenticator-reproduce.XXXXXX")
trap 'rm -rf "$work"' EXIT
git clone --quiet --no-local --no-checkout "$root" "$work/clone"
git -C "$work/clone" checkout --quiet --detach "$commit"
echo "=== the same wheels again, in a clean clone of $commit at $work/clone" >&2
# The clone's own tools and build folders; nothing of this checkout's.
(cd "$work/clone" && tools/release/build-wheels.sh)

echo "=== this checkout's wheels beside the clone's"
.venv/tools/bin/python tools/release/compare_wheels.py dist "$work/clone/dist"
