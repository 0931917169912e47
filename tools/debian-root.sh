#!/usr/bin/env bash
# debian-root.sh [--suite SUITE] [--arch ARCH] [--variant VARIANT] PACKAGE...
#
# Prints the path of a Debian root file system holding PACKAGEs (and apt), made with
# mmdebstrap on first use (by default sid, this machine's architecture, the apt variant)
# from the mirror of this machine's apt sources or $AUTHENTICATOR_DEBIAN_MIRROR; commands
# run in it through tools/in-root.sh. Needs root. Roots are cached under
# $XDG_CACHE_HOME/signin-authenticator/roots, one per suite, architecture, variant and
# package list (tools/cached-build.sh); a run waits for another making the same root at
# most $AUTHENTICATOR_ROOT_WAIT seconds (1800). Delete the folder to start afresh.
# A root of another architecture (arm64) takes the extract variant, which only unpacks
# packages, so needs no emulation and runs no install script, where Debian compiles each
# CPython's standard library to byte code: this script does that, by that interpreter,
# which would otherwise compile every module it imports at each start.
set -euo pipefail

suite=sid
native=$(dpkg --print-architecture 2>/dev/null || echo amd64)
arch=$native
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
source "$root/tools/apt-source.sh"
source "$root/tools/cached-build.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "debian-root.sh: making a Debian root needs root (mmdebstrap)" >&2
  exit 1
fi

# make_root: in cached_build's work folder, makes the root in $destdir$target.
make_root() {
  local partial=$destdir$target mirror include dir library version
  local -a emulate=()
  "$root/tools/system-deps.sh" mmdebstrap >&2
  mirror=$(debian_mirror)
  echo "from $mirror" >&2
  mkdir -p "$(dirname "$partial")"
  # sid's release file can be past its date on a mirror that keeps snapshots; it is signed.
  include=$(IFS=,; echo "${packages[*]}")
  mmdebstrap --quiet --variant="$variant" --architectures="$arch" \
    --aptopt='Acquire::Check-Valid-Until "false"' \
    ${include:+--include="$include"} "$suite" "$partial" "$mirror" >&2
  # The extract variant leaves out a merged /usr's links from /bin, /lib and /sbin.
  for dir in bin lib sbin; do
    [ -e "$partial/$dir" ] || [ -L "$partial/$dir" ] || ln -s "usr/$dir" "$partial/$dir"
  done
  # The marker that tools/in-root.sh asks for; the folder is still private.
  touch "$partial/.complete"
  if [ "$arch" != "$native" ] && [ "$arch" != arm64 ]; then
    echo "no byte code for its interpreters: this machine cannot run $arch programs" >&2
    return 0
  fi
  [ "$arch" = "$native" ] || emulate=("$root/tools/with-arm64.sh")
  # Byte code only saves time: a module that does not compile is left alone.
  for library in "$partial"/usr/lib/python3.*; do
    version=${library##*/python}
    [ -x "$partial/usr/bin/python$version" ] && [ -f "$library/os.py" ] || continue
    "${emulate[@]}" "$root/tools/in-root.sh" "$partial" "python$version" -m compileall -q -j 0 \
      "/usr/lib/python$version" >/dev/null ||
      echo "some of python$version's modules did not compile; they are compiled at their import" >&2
  done
}

# The key: what the root holds (the packages sorted) and the layout of what this script
# adds (byte code since layout 2).
key=$(printf '%s\n' "layout 2" "$suite" "$arch" "$variant" $(printf '%s\n' "${packages[@]}" | sort -u) |
  sha256sum | cut -c1-16)
target=$cache/roots/$suite-$arch-$key
cached_build "$target" .complete "${AUTHENTICATOR_ROOT_WAIT:-1800}" \
  "a Debian $suite root for $arch with ${packages[*]}" make_root
echo "$target"
