#!/usr/bin/env bash
# reproduce.sh: builds the wheels (make wheels, into dist/), then again in a
# clean clone of this checkout's commit in a temporary folder, and compares
# the two dist/ folders byte for byte (tools/release/compare_wheels.py). Both
# builds share the user's cache (Zig, the Debian roots); XDG_CACHE_HOME=an
# empty folder checks a cold one. The tree must be committed.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "reproduce.sh: the checkout has changes that are not committed; commit them first" >&2
  git status --short --untracked-files=no >&2
  exit 1
fi
commit=$(git rev-parse HEAD)
make wheels
work=$(mktemp -d "${TMPDIR:-/tmp}/authenticator-reproduce.XXXXXX")
trap 'rm -rf "$work"' EXIT
git clone --quiet --no-local --no-checkout . "$work/clone"
git -C "$work/clone" checkout --quiet --detach "$commit"
echo "=== the same wheels again, in a clean clone of $commit at $work/clone" >&2
make -C "$work/clone" wheels
echo "=== this checkout's wheels beside the clone's"
.venv/tools/bin/python tools/release/compare_wheels.py dist "$work/clone/dist"
