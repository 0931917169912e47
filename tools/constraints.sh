#!/usr/bin/env bash
# constraints.sh [--lock LOCK] [REQUIREMENT...]
# Prints the path of a constraints file for pip (--constraint) made from the
# lock, requirements.lock (or LOCK, such as requirements-free-threaded.lock):
# its pins with their environment markers, without the hashes, and without
# the pins of the packages that the REQUIREMENTs name (PyJWT==2.15.0, say,
# which then pins PyJWT in the lock's place).
#
# The hashes stay out because a constraint with a hash turns on pip's
# hash-checking for the whole install: every requirement must then be pinned
# with == and hashed where it is named (pip before 26.1 does not even take
# the hashes from a constraint), and a local wheel or folder, such as the
# module's or the stand-in store's, cannot be installed at all.
#
# The file is build/lock/LOCK-NAME[-without-NAME...].txt, inside the
# project, so that a command in a Debian root (tools/in-root.sh) sees it at
# the same path. It is written under a temporary name and renamed into place,
# so that runs side by side never read half of one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lock=$root/requirements.lock
if [ "${1:-}" = --lock ]; then
  lock=$(realpath "${2:?--lock needs a file}")
  shift 2
fi
[ -f "$lock" ] || { echo "constraints.sh: no $lock; run make lock" >&2; exit 1; }

# The names as the lock writes them: lower case, runs of "-_." as one "-".
names=$(for requirement in "$@"; do
  sed -E 's/^[[:space:]]*([A-Za-z0-9][A-Za-z0-9._-]*).*/\1/' <<<"$requirement"
done | tr 'A-Z' 'a-z' | sed -E 's/[-_.]+/-/g' | sort -u | tr '\n' ' ')
out=$root/build/lock/$(basename "$lock" .lock)$(for name in $names; do printf -- '-without-%s' "$name"; done).txt

mkdir -p "$(dirname "$out")"
partial=$(mktemp "$out.XXXXXX")
{
  echo "# The pins of $(basename "$lock"), made by tools/constraints.sh; do not edit."
  awk -v drop="$names" '
    BEGIN { n = split(drop, list, " "); for (i = 1; i <= n; i++) dropped[list[i]] = 1 }
    /^[a-z0-9]/ {
      line = $0
      sub(/[[:space:]]*\\$/, "", line)
      name = line
      sub(/[^a-z0-9._-].*/, "", name)
      if (!(name in dropped)) print line
    }' "$lock"
} >"$partial"
mv -f "$partial" "$out"
echo "$out"
