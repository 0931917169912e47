#!/usr/bin/env bash
# in-root.sh ROOT COMMAND [ARGUMENT...]
#
# Runs COMMAND inside the Debian root ROOT (tools/debian-root.sh), or here
# when ROOT is empty, so that callers treat interpreters here and in a root
# alike. In a root the project folder is at the same path as outside, and the
# working directory stays where it lies inside the project; /proc and /dev
# are mounted, in a mount namespace of the command's own (gone when it ends),
# and the machine's name resolution and certificate bundle are copied in, so
# that pip reaches the same package index. An arm64 root's programs run only
# under tools/with-arm64.sh. Needs root.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: in-root.sh ROOT COMMAND [ARGUMENT...]" >&2; exit 2; }
target=$1
shift
[ -n "$target" ] || exec "$@"
[ -e "$target/.complete" ] || { echo "in-root.sh: $target is not a complete Debian root" >&2; exit 1; }
project=$(cd "$(dirname "$0")/.." && pwd)

# Copied only when changed, and renamed into place: a command that another
# run started in the same root never reads a half-written file.
for file in /etc/resolv.conf /etc/hosts /etc/ssl/certs/ca-certificates.crt; do
  if [ -f "$file" ] && ! cmp -s "$file" "$target$file"; then
    mkdir -p "$target$(dirname "$file")"
    copy=$(mktemp "$target$file.XXXXXX")
    install -m 644 "$file" "$copy"
    mv -f "$copy" "$target$file"
  fi
done

workdir=/
case $PWD/ in "$project"/*) workdir=$PWD ;; esac

exec unshare --mount --propagation private -- /bin/bash -euo pipefail -c '
  target=$1 project=$2 workdir=$3
  shift 3
  mkdir -p "$target/proc" "$target/dev" "$target/tmp"
  mount -t proc proc "$target/proc"
  mount --rbind /dev "$target/dev"
  mkdir -p "$target$project"
  mount --bind "$project" "$target$project"
  exec chroot "$target" /bin/sh -c "cd \"\$0\" && exec \"\$@\"" "$workdir" "$@"
' in-root "$target" "$project" "$workdir" "$@"
