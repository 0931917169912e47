#!/usr/bin/env bash
# constraints.sh [--lock LOCK] [REQUIREMENT...]
# Prints the path of a constraints file for pip made from requirements.lock (or LOCK): its pins
# with their environment markers, less the pins of the packages that the REQUIREMENTs name
# (PyJWT==2.15.0, say, which then takes the lock's place). No hashes: one hash in a constraint
# makes pip demand a hash of every requirement, which the project's own wheels and folders cannot
# have. The file, build/lock/NAME[-without-PACKAGE...].txt, is in the project so that a Debian
# root (tools/in-root.sh) sees it at the same path, and is renamed into place whole, so that
# steps side by side never read half of one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lock=$root/requirements.lock
if [ "${1:-}" = --lock ]; then
  lock=$(realpath "${2:?--lock needs a file}")
  shift 2
fi
[ -f "$lock" ] || { echo "constraints.sh: no $lock; run make lock" >&2; exit 1; }

# The names as the lock writes them: lower case, runs of "-_." as one "-".
names=$(printf '%s\n' "$@" | sed -E 's/^[[:space:]]*([A-Za-z0-9][A-Za-z0-9._-]*).*/\L\1/; s/[-_.]+/-/g' |
  sort -u | paste -sd ' ')
out=$root/build/lock/$(basename "$lock" .lock)${names:+-without-${names// /-without-}}
mkdir -p "$root/build/lock"
partial=$(mktemp "$out.XXXXXX")
echo "# The pins of $(basename "$lock"), made by tools/constraints.sh; do not edit." >"$partial"
awk -v drop="$names" '
  BEGIN { n = split(drop, list); for (i = 1; i <= n; i++) dropped[list[i]] = 1 }
  /^[a-z0-9]/ {
    sub(/[[:space:]]*\\$/, "")
    name = $0
    sub(/[^a-z0-9._-].*/, "", name)
    if (!(name in dropped)) print
  }' "$lock" >>"$partial"
mv -f "$partial" "$out.txt"
echo "$out.txt"
