#!/usr/bin/env bash
# musl-pythons.sh [--build VERSION [ARCH]]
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
# --build VERSION aarch64, on x86_64, gives CPython 3.13 for aarch64 on musl,
# for the aarch64 musllinux wheel (tools/release/test-arm64.sh --musl), from
# the same sources, cross-compiled. The compiler is the wheels' own: Zig's
# clang for aarch64-linux-musl against bookworm's arm64 musl 1.2.3, unpacked
# in a Debian root (tools/release/zig-toolchain.sh), with musl's headers
# ahead of clang's, as musl-gcc has them (CPython's configure tells musl
# from the va_list that musl's <stdarg.h> defines, and only then names the
# platform aarch64-linux-musl, which the extension suffix carries). The
# build interpreter, which runs the build's Python steps here, is this
# script's x86_64 CPython 3.13 on musl, of the same source. configure is
# told what it cannot find out without running an aarch64 program:
# config.site answers that there is a /dev/ptmx and no /dev/ptc, and
# --enable-ipv6 that musl's getaddrinfo is sound. Zig links statically
# unless told otherwise, so the interpreter is linked with -dynamic: it
# needs musl's libc alone (zlib and OpenSSL, cross-built the same way, are
# linked in) and loads extension modules. This machine has no
# /lib/ld-musl-aarch64.so.1, so musl's aarch64 loader (which is also its
# libc) is copied from that root into the interpreter's lib/ and named as
# its program interpreter: under the emulator (tools/with-arm64.sh) the
# interpreter runs as a program of this machine, and pip, which learns
# musl's version by running that loader, takes the musllinux_1_2 tags.
# Cross-compiled, the build takes about a minute on 15 processors and under
# five on two. A native build in an arm64 Debian root (Debian's gcc,
# emulated) was measured and left out: its configure alone took 271 s
# against 24 s, and make then compiled a quarter of CPython's objects in
# four minutes on two processors, which puts the whole, with OpenSSL, past
# half an hour.
#
# Each build is cached under $XDG_CACHE_HOME/signin-authenticator/python-musl
# (by default ~/.cache/...), in a folder named after everything that goes
# into it: the source packages' versions and checksums, the configure
# options, the compiler (for aarch64: Zig's version, musl's and the build
# interpreter) and the recipe below. It is made in a temporary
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

# The cross build for $arch, as build_recipe with Zig's compiler (from the
# folder $toolchain of tools/release/zig-toolchain.sh), the build interpreter
# $build_python and musl's loader as the program interpreter (see above).
# Zig's clang makes __DATE__ and __TIME__ errors, for reproducible builds;
# CPython's build information holds them, so they are let through.
cross_recipe() {
  local triplet=$arch-linux-musl musl_root
  musl_root=$(cat "$toolchain/libc/root")
  mkdir -p bin
  printf '%s\n' '#!/bin/sh' \
    "[ \"\$1\" = --print-multiarch ] && { echo $triplet; exit 0; }" \
    "exec '$toolchain/cc' -Wno-date-time -I '$musl_root/usr/include/$triplet' \"\$@\"" >bin/musl-cc
  chmod +x bin/musl-cc
  export PATH=$PWD/bin:$PATH AR=$toolchain/ar RANLIB=$toolchain/ranlib
  (
    cd zlib
    CC=musl-cc CFLAGS="-O2 -fPIC" ./configure --static --prefix="$PWD/../zlib-install" >&2
    make -s -j"$jobs" install >&2
  )
  local zlib=$PWD/zlib-install openssl=$PWD/openssl-install
  (
    cd openssl
    CC=musl-cc CFLAGS="-O2 -fPIC" ./Configure "linux-$arch" \
      no-shared no-tests no-afalgeng no-async --prefix="$openssl" --libdir=lib >&2
    make -s -j"$jobs" build_libs >&2
    make -s install_dev >&2
  )
  printf '%s\n' ac_cv_file__dev_ptmx=yes ac_cv_file__dev_ptc=no >config.site
  cd python
  CONFIG_SITE=$PWD/../config.site PKG_CONFIG_PATH="" \
    PKG_CONFIG_LIBDIR=$zlib/lib/pkgconfig:$openssl/lib/pkgconfig \
    CC=musl-cc CFLAGS="-g" LDFLAGS=-dynamic ./configure -q --host="$triplet" \
    --build="$(uname -m)-linux-gnu" --with-build-python="$build_python" --prefix="$prefix" \
    --with-ensurepip=no --enable-ipv6 --with-openssl="$openssl" --disable-test-modules "$@" >&2
  make -s -j"$jobs" >&2
  make -s install DESTDIR="$destdir" >&2
  cp -L "$musl_root/lib/ld-musl-$arch.so.1" "$destdir$prefix/lib/"
  "$here/../.venv/tools/bin/patchelf" --set-interpreter "$prefix/lib/ld-musl-$arch.so.1" \
    "$destdir$prefix/bin/python$series"
}

# build_in_work [CONFIGURE-OPTION...]: in the work folder of install_cached,
# fetches the three sources and builds them into $destdir (for $arch: with
# cross_recipe when that is not this machine's).
build_in_work() {
  fetch_source "$python_apt" "python$series" "${python_source%% *}" python
  fetch_source "$libs_apt" zlib "${zlib_source%% *}" zlib
  fetch_source "$libs_apt" openssl "${openssl_source%% *}" openssl
  jobs=${AUTHENTICATOR_JOBS:-$(nproc)}
  if [ "$arch" = "$(uname -m)" ]; then build_recipe "$@"; else cross_recipe "$@"; fi
  echo "${python_source%% *}" >"$destdir$prefix/debian-version"
}

build() {
  local version=$1
  arch=${2:-$(uname -m)}
  local -a extra=() run=()
  case $version in
    "$series") ;;
    "${series}t") extra=(--disable-gil) ;;
    *) echo "musl-pythons.sh: only CPython $series and ${series}t are built here, not $version" >&2; exit 1 ;;
  esac
  if [ "$arch" != "$(uname -m)" ]; then
    [ "$arch-$(uname -m)-$version" = "aarch64-x86_64-$series" ] || {
      echo "musl-pythons.sh: builds CPython $series for aarch64 on x86_64, and for this machine's" \
        "$(uname -m), not $version for $arch" >&2
      exit 1
    }
    # Its programs run here under the emulator.
    run=("$here/with-arm64.sh")
  fi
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
  local compiler key name recipe=build_recipe
  compiler="$(dpkg-query -W -f='musl-tools ${Version}' musl-tools) $(gcc --version | head -n 1)"
  if [ ${#run[@]} -gt 0 ]; then
    # The x86_64 interpreter of the same source runs the build's Python
    # steps; Zig and the musl it builds against are the wheels'.
    recipe=cross_recipe
    build_python=$("$0" --build "$version")
    toolchain=$("$here/release/zig-toolchain.sh" "$arch" musl)
    compiler="$arch $build_python zig $("$here/../.venv/tools/bin/python" -m ziglang version)"
    compiler+=" $("$toolchain/cc" --version | head -n 1) musl $(cat "$toolchain/libc/version")"
  fi
  key=$(printf '%s\n' "$python_source" "$zlib_source" "$openssl_source" "${extra[*]}" "$compiler" \
    "$(declare -f "$recipe")" | sha256sum | cut -c1-16)
  name=$(sed 's/-[^-]*$//' <<<"${python_source%% *}")
  [ ${#extra[@]} -eq 0 ] || name+=t
  [ ${#run[@]} -eq 0 ] || name+=-$arch
  prefix=$cache/python-musl/$name-$key
  local interpreter=$prefix/bin/python$version
  if [ ! -x "$interpreter" ]; then
    take_lock "$prefix.lock" "${AUTHENTICATOR_MUSL_BUILD_WAIT:-3600}" "building $name for musl in $prefix"
  fi
  if [ ! -x "$interpreter" ]; then
    echo "building CPython $name for musl from Debian's python$series ${python_source%% *}" \
      "with zlib ${zlib_source%% *} and OpenSSL ${openssl_source%% *} (${extra[*]:-with the GIL}, for $arch)" >&2
    install_cached "$prefix" "$name for musl" build_in_work "${extra[@]}"
  fi
  if ! is_musl_python "${run[@]}" "$interpreter" ||
    [ "$("${run[@]}" "$interpreter" -c 'import platform; print(platform.machine())')" != "$arch" ]; then
    echo "musl-pythons.sh: $interpreter does not run on musl for $arch" >&2
    exit 1
  fi
  echo "$interpreter"
}

case "${1:-}" in
  --build)
    build "${2:?--build needs a version (3.13 or 3.13t)}" "${3:-}"
    exit 0
    ;;
  "") ;;
  *)
    echo "usage: musl-pythons.sh [--build VERSION [ARCH]]" >&2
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
