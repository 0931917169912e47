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
# suite, architecture, variant and package list. A root is made in a private
# temporary folder next to it and renamed into place only once it is
# complete, so an interrupted run leaves nothing that a later one would take
# for finished. Runs that want the same root take turns on a lock of its own
# (ROOT.lock): the first makes it, and the others wait for it, at most
# $AUTHENTICATOR_ROOT_WAIT seconds (1800), and then take the finished one.
# Only the run that holds the lock clears what an interrupted run left
# behind, so no run removes a root that another one is still making. Delete
# the folder to start afresh.
#
# Every CPython standard library in the root is compiled to byte code once,
# when the root is made: the extract variant runs no package's install
# script, which is where Debian compiles it, and an emulated interpreter
# would otherwise compile every module it imports again at each start.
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
source "$root/tools/lock.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "debian-root.sh: making a Debian root needs root (mmdebstrap)" >&2
  exit 1
fi

# The key: everything that decides what the root holds, sorted so that the
# order of the packages does not matter, and the layout of what this script
# adds (byte code since layout 2).
key=$(printf '%s\n' "layout 2" "$suite" "$arch" "$variant" $(printf '%s\n' "${packages[@]}" | sort -u) |
  sha256sum | cut -c1-16)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/signin-authenticator/roots
target=$cache/$suite-$arch-$key
if [ -e "$target/.complete" ]; then
  echo "$target"
  exit 0
fi

"$root/tools/system-deps.sh" mmdebstrap >&2
mkdir -p "$cache"
wait_for=${AUTHENTICATOR_ROOT_WAIT:-1800}
take_lock "$target.lock" "$wait_for" "making the Debian root $target"
if [ -e "$target/.complete" ]; then
  echo "$target"
  exit 0
fi
# Holding the lock, nobody else is making this root: anything left here was
# left by an interrupted run.
rm -rf "$target" "$target.partial" "$target".partial.*
partial=$(mktemp -d "$target.partial.XXXXXX")
trap 'rm -rf "$partial"' EXIT

mirror=$("$root/tools/debian-mirror.sh")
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
# The marker that tools/in-root.sh asks for; the folder is still private.
touch "$partial/.complete"

# Byte code for each interpreter's standard library, by that interpreter
# (an arm64 one under emulation), so that it has the interpreter's own
# format. It only saves time: a module that does not compile is left as
# it is.
emulate=()
if [ "$arch" != "$(dpkg --print-architecture 2>/dev/null || echo amd64)" ]; then
  case $arch in
    arm64) emulate=("$root/tools/with-arm64.sh") ;;
    *) emulate=(skip) ;;
  esac
fi
for library in "$partial"/usr/lib/python3.*; do
  version=${library##*/python}
  [ -x "$partial/usr/bin/python$version" ] && [ -f "$library/os.py" ] || continue
  if [ "${emulate[0]:-}" = skip ]; then
    echo "no byte code for python$version: this machine cannot run $arch programs" >&2
    continue
  fi
  echo "compiling python$version's standard library to byte code" >&2
  "${emulate[@]}" "$root/tools/in-root.sh" "$partial" "python$version" -m compileall -q -j 0 \
    "/usr/lib/python$version" >/dev/null ||
    echo "some of python$version's modules did not compile; they are compiled at their import" >&2
done

mv "$partial" "$target"
trap - EXIT
echo "$target"
