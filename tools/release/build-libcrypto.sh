#!/usr/bin/env bash
# build-libcrypto.sh ARCH
# Builds OpenSSL 3.5's libcrypto as a static library for the manylinux_2_17
# wheels of ARCH (x86_64 or aarch64), with Zig for glibc 2.17
# (tools/release/zig-toolchain.sh), and prints the folder it is installed in
# (include/openssl/, lib/libcrypto.a, and openssl.env: what the wheels' bill
# of materials says of it).
#
# The source is Debian trixie's `openssl` source package (OpenSSL 3.5, a
# long-term support release), with Debian's patches, fetched by
# `apt-get source` through an apt configuration of this script's own (the
# host's apt sources are left alone; the archive is the one they name,
# tools/debian-mirror.sh). The newest 3.5.x that trixie and its updates serve
# is taken at each run, so a patch release gets into the next build by
# itself (AUTHENTICATOR_OPENSSL_VERSION=3.5.N-R takes that one only). Debian's
# own libcrypto.a cannot be used: it is built for trixie's glibc and needs
# zlib and zstd.
#
# The wheels link it in statically, every symbol but the module's entry
# point hidden (CMakeLists.txt's export list), rather than carrying it as a
# shared library that auditwheel renames. A renamed copy keeps its exported
# symbols, and the module's calls into it are bound at load time through the
# process's global scope first: wherever a libcrypto is already loaded there
# (an interpreter or a server that links OpenSSL, such as uWSGI or Apache's
# mod_wsgi), the module would call that one, of another version. Linked in,
# every call is bound when the module is linked, nothing in the process can
# come between, and the linker keeps only what the module uses (the whole
# extension is under 5 MB, where Debian's libcrypto.so.3 alone is over 6 MB).
#
# The build is reproducible: its time stamps are those of the source
# package's changelog, and no path of this machine goes into the library
# (the compiler maps the source folder to openssl-VERSION, and is called by
# a name on PATH, so that OpenSSL's record of its build flags holds none).
#
# The result is cached under $XDG_CACHE_HOME/signin-authenticator (by default
# ~/.cache/...), in a folder named after everything that goes into it: the
# source package's version, the target, the zig version and this script.
# It is built in a private folder and renamed into place, so an unfinished
# build never lands there; runs that want the same build at once take turns
# under a lock (a run waits at most AUTHENTICATOR_LOCK_WAIT seconds, 1800 by
# default, and then fails saying so), and the private apt folder is used
# under a lock of its own.
set -euo pipefail
arch=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tools/apt-source.sh"
source "$root/tools/lock.sh"
cache=${XDG_CACHE_HOME:-$HOME/.cache}/signin-authenticator
suite=trixie
wait_for=${AUTHENTICATOR_LOCK_WAIT:-1800}

"$root/tools/system-deps.sh" dpkg-dev debian-archive-keyring perl make >&2
toolchain=$("$root/tools/release/zig-toolchain.sh" "$arch")

# A private apt: its own sources list, lists and download folders, used by
# one run at a time (apt would fail at once on another's lock).
apt_dir=$cache/apt-$suite-source
mkdir -p "$cache"
take_lock 8 "$apt_dir.lock" "$wait_for" "using the apt folder $apt_dir"
apt_source_setup "$apt_dir" "$suite" "$suite-updates"
apt-get "${apt[@]}" -qq update >&2
# The OpenSSL 3.5 versions that the suite lists, newest first (Debian's
# versions are 3.5.N-R, with a "~debXuY" suffix for an update), or only the
# one AUTHENTICATOR_OPENSSL_VERSION names (to rebuild a wheel of another day).
versions=$(apt-cache "${apt[@]}" showsrc openssl | sed -n 's/^Version: //p' | grep '^3\.5\.' |
  sort -Vru || true)
if [ -n "${AUTHENTICATOR_OPENSSL_VERSION:-}" ]; then
  versions=$(grep -Fx -- "$AUTHENTICATOR_OPENSSL_VERSION" <<<"$versions" || true)
fi
if [ -z "$versions" ]; then
  echo "build-libcrypto.sh: no OpenSSL 3.5 source package${AUTHENTICATOR_OPENSSL_VERSION:+ $AUTHENTICATOR_OPENSSL_VERSION} in $suite at $mirror" >&2
  exit 1
fi

zig_version=$("$toolchain/cc" --version 2>/dev/null | head -n 1)
# OpenSSL's options: a static library only, with no loadable modules or
# engines and no configuration file read at start-up (a system's
# openssl.cnf is written for the system's own OpenSSL, not this one).
# Position-independent code, since it goes into a shared object, with a
# section per function so that the linker drops what the module never calls.
options=(no-shared no-module no-engine no-dso no-afalgeng no-autoload-config no-tests
  -fPIC -ffunction-sections -fdata-sections)
mkdir -p "$cache/libcrypto"

# The newest version that is built already or whose source the archive
# hands out. An archive can list a version before its mirror holds the
# files: that one is named, and the next older one taken.
work=
trap 'rm -rf ${work:+"$work"}' EXIT
while read -r version; do
  key=$(printf '%s\n' "$version" "$arch" "$zig_version" "${options[*]}" "$(cat "$0")" | sha256sum | cut -c1-16)
  prefix=$cache/libcrypto/openssl-$version-$arch-$key
  if [ -f "$prefix/lib/libcrypto.a" ]; then
    echo "$prefix"
    exit 0
  fi
  take_lock 9 "$prefix.lock" "$wait_for" "making libcrypto $version for $arch"
  if [ -f "$prefix/lib/libcrypto.a" ]; then
    # Made by the run that held the lock.
    echo "$prefix"
    exit 0
  fi
  work=$(mktemp -d "$cache/libcrypto-build.XXXXXX")
  if (cd "$work" && apt-get "${apt[@]}" -qq source --download-only "openssl=$version" \
    </dev/null >"$work/apt.log" 2>&1); then
    break
  fi
  echo "build-libcrypto.sh: $suite lists openssl $version, but its source cannot be fetched from $mirror ($(grep -m 1 '^E: ' "$work/apt.log")); trying the one before it" >&2
  exec 9>&-
  rm -rf "$work"
  work=
done <<<"$versions"
if [ -z "$work" ]; then
  echo "build-libcrypto.sh: no OpenSSL 3.5 source of $suite could be fetched from $mirror" >&2
  exit 1
fi
echo "building libcrypto from Debian's openssl $version for $arch-linux-gnu.2.17" >&2
# The source is in hand: other runs may use the apt folder.
exec 8>&-
(
  cd "$work"
  # apt has checked the files against the archive's signed index; the
  # packager's own signature on the .dsc (whose key is not on this machine)
  # is only reported.
  dpkg-source -x openssl_*.dsc src >/dev/null
  dsc_sha256=$(sha256sum openssl_*.dsc | cut -d' ' -f1)
  cd src
  upstream=${version%%-*}
  SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -STimestamp)
  export SOURCE_DATE_EPOCH
  # The compiler, by name, maps the source folder away.
  mkdir "$work/bin"
  printf '%s\n' '#!/bin/sh' "exec '$toolchain/cc' -ffile-prefix-map='$work/src'=openssl-$upstream \"\$@\"" \
    >"$work/bin/cc"
  chmod +x "$work/bin/cc"
  PATH="$work/bin:$toolchain:$PATH" CC=cc AR=ar RANLIB=ranlib \
    ./Configure "linux-$arch" "${options[@]}" --prefix=/usr/local --libdir=lib >&2
  export PATH="$work/bin:$toolchain:$PATH"
  make -s -j"${AUTHENTICATOR_JOBS:-$(nproc)}" build_generated >&2
  make -s -j"${AUTHENTICATOR_JOBS:-$(nproc)}" libcrypto.a >&2
  mkdir -p "$work/out/lib" "$work/out/include"
  cp libcrypto.a "$work/out/lib/"
  cp -r include/openssl "$work/out/include/"
  cp LICENSE.txt "$work/out/"
  # What the bill of materials of the wheels says of this build.
  {
    echo "OPENSSL_VERSION=$upstream"
    echo "OPENSSL_VERSION_TEXT=$(sed -n 's/^# *define OPENSSL_VERSION_TEXT "\(.*\)"$/\1/p' include/openssl/opensslv.h)"
    echo "DEBIAN_VERSION=$version"
    echo "DEBIAN_SUITE=$suite"
    echo "DSC_SHA256=$dsc_sha256"
    echo "LIBRARY_SHA256=$(sha256sum libcrypto.a | cut -d' ' -f1)"
    echo "ZIG_VERSION=$("$root/.venv/tools/bin/python" -m ziglang version)"
  } >"$work/out/openssl.env"
)
# Renamed into place in one step; a folder that is there already is left
# as it is (and this run's copy dropped).
mv -T "$work/out" "$prefix" 2>/dev/null || [ -f "$prefix/lib/libcrypto.a" ]
echo "$prefix"
