#!/usr/bin/env bash
# debian-root.sh [--suite SUITE] [--arch ARCH] [--variant VARIANT] PACKAGE...
#
# Makes a Debian root file system holding PACKAGEs (and apt), or reuses the
# one made before with the same inputs, and prints its path. It is how the
# project runs on interpreters this machine lacks: CPython 3.14 and 3.15 come
# from Debian's sid suite in such a root, where the project's commands run
# through tools/in-root.sh.
#
# Roots live under the user's cache folder
# (${XDG_CACHE_HOME:-~/.cache}/signin-authenticator/roots), one folder per
# suite, architecture, variant and package list. A root is only kept once it
# is complete, so an interrupted run leaves nothing that a later one would
# take for finished. Delete the folder to start afresh.
#
# The packages come through mmdebstrap (installed from Debian's packages when
# missing) from the mirror that this machine's apt sources name, or from
# $AUTHENTICATOR_DEBIAN_MIRROR (tools/debian-mirror.sh). Needs root, as
# mmdebstrap's plain mode does. A root of another architecture (arm64, for
# the aarch64 wheels) is made with the extract variant, which only unpacks
# the packages and so needs no emulation.
set -euo pipefail

suite=sid
arch=$(dpkg --print-architecture 2>/dev/null || echo amd64)
variant=apt
packages=()
while [ $# -gt 0 ]; do
  case $1 in
    --suite) suite=${2:?}; shift 2 ;;
    --arch) arch=${2:?}; shift 2 ;;
    --variant) variant=${2:?}; shift 2 ;;
    -*) echo "debian-root.sh: unknown option '$1'" >&2; exit 2 ;;
    *) packages+=("$1"); shift ;;
  esac
done
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "debian-root.sh: making a Debian root needs root (mmdebstrap)" >&2
  exit 1
fi

# The key: everything that decides what the root holds, sorted so that the
# order of the packages does not matter.
key=$(printf '%s\n' "$suite" "$arch" "$variant" $(printf '%s\n' "${packages[@]}" | sort -u) |
  sha256sum | cut -c1-16)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/signin-authenticator/roots
target=$cache/$suite-$arch-$key
if [ -e "$target/.complete" ]; then
  echo "$target"
  exit 0
fi

mirror=$("$root/tools/debian-mirror.sh")

"$root/tools/system-deps.sh" mmdebstrap >&2
mkdir -p "$cache"
partial=$target.partial
rm -rf "$partial" "$target"
echo "making a Debian $suite root for $arch with ${packages[*]} (from $mirror) in $target" >&2
# A suite such as sid has a release file that can be past its validity date
# on a mirror that keeps snapshots; the packages are still signed.
include=$(IFS=,; echo "${packages[*]}")
mmdebstrap --quiet --variant="$variant" --architectures="$arch" \
  --aptopt='Acquire::Check-Valid-Until "false"' \
  ${include:+--include="$include"} "$suite" "$partial" "$mirror" >&2
# The extract variant only unpacks packages, and leaves out the links from
# /bin, /lib and /sbin into /usr that a merged-/usr system's programs (and
# their dynamic loader's path) go through.
for dir in bin lib sbin; do
  [ -e "$partial/$dir" ] || [ -L "$partial/$dir" ] || ln -s "usr/$dir" "$partial/$dir"
done
touch "$partial/.complete"
mv "$partial" "$target"
echo "$target"
