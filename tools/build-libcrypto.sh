#!/usr/bin/env bash
# build-libcrypto.sh ARCH
# Builds OpenSSL 3.0's libcrypto as a static library for the manylinux_2_17
# wheels of ARCH (x86_64 or aarch64), with Zig for glibc 2.17
# (tools/zig-toolchain.sh), and prints the folder it is installed in
# (include/openssl/, lib/libcrypto.a).
#
# The source is Debian bookworm's `openssl` source package, with Debian's
# patches, fetched by `apt-get source` through an apt configuration of this
# script's own (the host's apt sources are left alone; the archive is the
# one they name, tools/debian-mirror.sh). Debian's own libcrypto.a cannot be
# used: it is built for bookworm's glibc 2.36 and needs zlib and zstd.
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
# extension is under 3 MB, where Debian's libcrypto.so.3 alone is 4.7 MB).
#
# The result is cached under $XDG_CACHE_HOME/signin-authenticator (by default
# ~/.cache/...), in a folder named after everything that goes into it: the
# source package's version, the target, the zig version and this script.
# An unfinished build never lands there.
set -euo pipefail
arch=$1
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/signin-authenticator
suite=bookworm

"$root/tools/system-deps.sh" dpkg-dev debian-archive-keyring perl make >&2
toolchain=$("$root/tools/zig-toolchain.sh" "$arch")

# A private apt: its own sources list, lists and download folders.
apt_dir=$cache/apt-$suite-source
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial"
mirror=$("$root/tools/debian-mirror.sh")
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" \
  >"$apt_dir/sources.list"
apt=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/no-parts"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir"
  -o "Dir::Cache::Archives=$apt_dir/archives"
  -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
  -o "APT::Sandbox::User=$(id -un)"
  -o "Acquire::Languages=none"
)
apt-get "${apt[@]}" -qq update >&2
version=$(apt-cache "${apt[@]}" showsrc openssl | sed -n 's/^Version: //p' | sort -V | tail -n 1)
if [ -z "$version" ]; then
  echo "build-libcrypto.sh: no openssl source package in $suite at $mirror" >&2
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
key=$(printf '%s\n' "$version" "$arch" "$zig_version" "${options[*]}" "$(cat "$0")" | sha256sum | cut -c1-16)
prefix=$cache/libcrypto/openssl-$version-$arch-$key
if [ -f "$prefix/lib/libcrypto.a" ]; then
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d "$cache/libcrypto-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "building libcrypto from Debian's openssl $version for $arch-linux-gnu.2.17" >&2
(
  cd "$work"
  apt-get "${apt[@]}" -qq source --download-only "openssl=$version" >&2
  # apt has checked the files against the archive's signed index; the
  # packager's own signature on the .dsc (whose key is not on this machine)
  # is only reported.
  dpkg-source -x openssl_*.dsc src >/dev/null
  cd src
  platform=linux-$arch
  CC="$toolchain/cc" AR="$toolchain/ar" RANLIB="$toolchain/ranlib" \
    ./Configure "$platform" "${options[@]}" --prefix=/usr/local --libdir=lib >&2
  make -s -j"${AUTHENTICATOR_JOBS:-$(nproc)}" build_generated >&2
  make -s -j"${AUTHENTICATOR_JOBS:-$(nproc)}" libcrypto.a >&2
  mkdir -p "$work/out/lib" "$work/out/include"
  cp libcrypto.a "$work/out/lib/"
  cp -r include/openssl "$work/out/include/"
  cp LICENSE.txt "$work/out/"
  echo "$version" >"$work/out/debian-version"
)
mkdir -p "$(dirname "$prefix")"
rm -rf "$prefix"
mv "$work/out" "$prefix"
echo "$prefix"
