#!/usr/bin/env bash
# musl-pythons.sh [--build VERSION]
#
# CPython on musl, for the musllinux wheels' tests (tools/musl-check.sh).
#
# With no argument it prints one line "VERSION INTERPRETER" for each musl
# interpreter, and on standard error what it found:
#   - $AUTHENTICATOR_MUSL_PYTHONS, a space-separated list of interpreters to
#     use instead (commands on PATH or paths; on Alpine, its python3);
#   - otherwise the ones this script builds (--build), for each of
#     $AUTHENTICATOR_MUSL_VERSIONS ("3.13 3.13t" by default: 3.13t is the
#     free-threaded build of the same source; set it empty for none).
#     AUTHENTICATOR_MUSL_BUILD=no turns the build off.
# It fails naming a version that it was asked for and could not get.
#
# --build VERSION prints the path of that interpreter, building it on first
# use. It is CPython from Debian's `python3.13` source package (the newest of
# forky's and trixie's, as for tools/free-threaded-pythons.sh: the upstream
# tree, without Debian's patches), compiled by Debian's musl-gcc (musl-tools)
# against Debian's musl, bookworm's 1.2.3. It is linked dynamically, so that
# it loads extension modules, and runs through musl's own loader
# (/lib/ld-musl-ARCH.so.1), which is its program interpreter. zlib, which pip
# needs for wheels, and OpenSSL, for the ssl module that PyJWT imports, are
# built from Debian bookworm's `zlib` and `openssl` sources by the same
# compiler and linked in; pkg-config sees only those, so that none of
# glibc's libraries (lzma, bz2, ffi ...) is taken by configure, and the
# modules that would need them are left out. pip installs the test tools from
# wheels that this machine's own pip downloaded (tools/musl-check.sh), and
# reaches no index.
#
# Debian's mirror serves no source of python3.14 or python3.15 that this
# script could build (their .dsc files are not there), so 3.13 is the only
# version.
#
# Each build is cached under $XDG_CACHE_HOME/signin-authenticator/python-musl
# (by default ~/.cache/...), in a folder named after everything that goes
# into it: the source packages' versions and checksums, the configure
# options, the compiler and the recipe below. It is made in a temporary
# folder beside it and renamed into place, so an unfinished build never
# lands there. Two runs at once take turns on a lock per build (bounded by
# $AUTHENTICATOR_MUSL_BUILD_WAIT seconds, 3600 by default), and the second
# reuses what the first made. Builds use $AUTHENTICATOR_JOBS jobs (default:
# the number of processors).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/apt-source.sh"
source "$here/lock.sh"
source "$here/cached-build.sh"
cache=${XDG_CACHE_HOME:-$HOME/.cache}/signin-authenticator
series=3.13

is_musl_python() {
  "$@" -c 'import platform, sys
raise SystemExit(not (sys.implementation.name == "cpython" and platform.libc_ver()[0] != "glibc"
                      and sys.platform == "linux"))' 2>/dev/null
}

# What a build is made with. Its text is part of the cache key (declare -f).
# Runs in the work folder, which holds the unpacked sources (zlib/, python/);
# $prefix is where the interpreter is to live, $destdir where it is installed
# meanwhile.
#
# configure checks that the triplet it derives from the compiler
# (x86_64-linux-musl) is what `$CC --print-multiarch` answers; musl-gcc wraps
# the system's gcc, which answers for glibc, so the compiler is called
# through musl-cc, which answers for musl.
build_recipe() {
  local triplet
  triplet=$(uname -m)-linux-musl
  mkdir -p bin
  printf '%s\n' '#!/bin/sh' \
    "[ \"\$1\" = --print-multiarch ] && { echo $triplet; exit 0; }" \
    'exec musl-gcc "$@"' >bin/musl-cc
  chmod +x bin/musl-cc
  export PATH=$PWD/bin:$PATH
  (
    cd zlib
    CC=musl-cc CFLAGS="-O2 -fPIC" ./configure --static --prefix="$PWD/../zlib-install" >&2
    make -s -j"$jobs" install >&2
  )
  local zlib=$PWD/zlib-install openssl=$PWD/openssl-install
  # OpenSSL includes some of the kernel's headers, which musl-dev lacks:
  # linux-libc-dev's, alone (the rest of /usr/include is glibc's).
  mkdir -p kernel
  ln -sfn /usr/include/linux /usr/include/asm-generic "/usr/include/$(gcc -print-multiarch)/asm" kernel/
  (
    cd openssl
    CC=musl-cc CFLAGS="-O2 -fPIC -isystem $PWD/../kernel" ./Configure "linux-$(uname -m)" \
      no-shared no-tests no-afalgeng no-async --prefix="$openssl" --libdir=lib >&2
    make -s -j"$jobs" build_libs >&2
    make -s install_dev >&2
  )
  cd python
  PKG_CONFIG_PATH="" PKG_CONFIG_LIBDIR=$zlib/lib/pkgconfig:$openssl/lib/pkgconfig \
    CC=musl-cc CFLAGS="-g" ./configure -q --prefix="$prefix" --with-ensurepip=no \
    --with-openssl="$openssl" --disable-test-modules "$@" >&2
  make -s -j"$jobs" >&2
  make -s install DESTDIR="$destdir" >&2
}

# build_in_work [CONFIGURE-OPTION...]: in the work folder of install_cached,
# fetches the three sources and builds them into $destdir.
build_in_work() {
  fetch_source "$python_apt" "python$series" "${python_source%% *}" python
  fetch_source "$libs_apt" zlib "${zlib_source%% *}" zlib
  fetch_source "$libs_apt" openssl "${openssl_source%% *}" openssl
  jobs=${AUTHENTICATOR_JOBS:-$(nproc)}
  build_recipe "$@"
  echo "${python_source%% *}" >"$destdir$prefix/debian-version"
}

build() {
  local version=$1
  local -a extra=()
  case $version in
    "$series") ;;
    "${series}t") extra=(--disable-gil) ;;
    *) echo "musl-pythons.sh: only CPython $series and ${series}t are built here, not $version" >&2; exit 1 ;;
  esac
  "$here/system-deps.sh" musl musl-dev musl-tools linux-libc-dev dpkg-dev debian-archive-keyring \
    make xz-utils pkg-config perl >&2
  mkdir -p "$cache/python-musl"
  local python_apt=$cache/apt-python-musl-source libs_apt=$cache/apt-libs-musl-source
  local python_source zlib_source openssl_source
  apt_source_setup "$python_apt" forky trixie
  python_source=$(newest_source "$python_apt" "python$series")
  apt_source_setup "$libs_apt" bookworm
  zlib_source=$(newest_source "$libs_apt" zlib)
  openssl_source=$(newest_source "$libs_apt" openssl)
  local compiler key name
  compiler="$(dpkg-query -W -f='musl-tools ${Version}' musl-tools) $(gcc --version | head -n 1)"
  key=$(printf '%s\n' "$python_source" "$zlib_source" "$openssl_source" "${extra[*]}" "$compiler" \
    "$(declare -f build_recipe)" | sha256sum | cut -c1-16)
  name=$(sed 's/-[^-]*$//' <<<"${python_source%% *}")
  [ ${#extra[@]} -eq 0 ] || name+=t
  prefix=$cache/python-musl/$name-$key
  local interpreter=$prefix/bin/python$version
  if [ ! -x "$interpreter" ]; then
    take_lock 9 "$prefix.lock" "${AUTHENTICATOR_MUSL_BUILD_WAIT:-3600}" "building $name for musl in $prefix"
  fi
  if [ ! -x "$interpreter" ]; then
    echo "building CPython $name for musl from Debian's python$series ${python_source%% *}" \
      "with zlib ${zlib_source%% *} and OpenSSL ${openssl_source%% *} (${extra[*]:-with the GIL})" >&2
    install_cached "$prefix" "$name for musl" build_in_work "${extra[@]}"
  fi
  if ! is_musl_python "$interpreter"; then
    echo "musl-pythons.sh: $interpreter does not run on musl" >&2
    exit 1
  fi
  echo "$interpreter"
}

case "${1:-}" in
  --build)
    build "${2:?--build needs a version (3.13 or 3.13t)}"
    exit 0
    ;;
  "") ;;
  *)
    echo "usage: musl-pythons.sh [--build VERSION]" >&2
    exit 2
    ;;
esac

if [ -n "${AUTHENTICATOR_MUSL_PYTHONS:-}" ]; then
  for candidate in $AUTHENTICATOR_MUSL_PYTHONS; do
    if is_musl_python "$candidate"; then
      found=$("$candidate" -c 'import sys, sysconfig
print("%d.%d" % sys.version_info[:2] + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""))')
      echo "$found $(command -v "$candidate" || echo "$candidate")"
      echo "found CPython $found on musl: $candidate" >&2
    else
      echo "musl-pythons.sh: $candidate is not a CPython on musl" >&2
      exit 1
    fi
  done
  exit 0
fi

if [ "${AUTHENTICATOR_MUSL_BUILD:-}" = no ]; then
  echo "skipped the musl interpreters: AUTHENTICATOR_MUSL_BUILD=no" >&2
  exit 0
fi
# The builds side by side: each takes its own lock and cache folder.
versions=(${AUTHENTICATOR_MUSL_VERSIONS-$series ${series}t})
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
for version in "${versions[@]}"; do
  "$0" --build "$version" >"$work/$version" &
  pids+=($!)
done
status=0
for index in "${!versions[@]}"; do
  version=${versions[$index]}
  if wait "${pids[$index]}"; then
    echo "$version $(cat "$work/$version")"
    echo "found CPython $version on musl: $(cat "$work/$version")" >&2
  else
    echo "musl-pythons.sh: no CPython $version on musl" >&2
    status=1
  fi
done
exit "$status"
