#!/usr/bin/env bash
# zig-toolchain.sh ARCH
# Sets up Zig's C and C++ compilers (the `ziglang` package of the tools
# environment, tools/release/requirements-wheels.txt) for ARCH (x86_64 or aarch64)
# against glibc 2.17, the floor of the manylinux_2_17 wheels, and prints the
# folder that holds them:
#   cc, c++, ar, ranlib   commands that run zig for that target;
#   toolchain.cmake       a CMake toolchain file that uses them, searching
#                         only the folders listed in CMAKE_FIND_ROOT_PATH
#                         for libraries and headers (never the build
#                         machine's own, which are for another glibc).
# Zig keeps what it builds for a target (its libc++, the glibc stubs) in its
# cache folder, so only the first build of a target pays for that. The
# commands point Zig at a cache of this checkout's own (build/zig-cache),
# never the user's shared ~/.cache/zig: every checkout has its own Zig, and
# two of them building at once in one cache can each hold a lock that the
# other waits for. Within a checkout, its Zig processes share the cache as
# Zig means them to.
set -euo pipefail
arch=$1
case $arch in
  x86_64 | aarch64) ;;
  *)
    echo "zig-toolchain.sh: unsupported architecture $arch (x86_64, aarch64)" >&2
    exit 1
    ;;
esac
root=$(cd "$(dirname "$0")/../.." && pwd)
target=$arch-linux-gnu.2.17

"$root/tools/release/tools-venv.sh" "$root/.venv/tools" "$root/tools/release/requirements-wheels.txt"
zig=$("$root/.venv/tools/bin/python" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')
[ -x "$zig" ] || {
  echo "zig-toolchain.sh: the ziglang package has no zig command at $zig" >&2
  exit 1
}

dir=$root/build/zig-$arch
cache=$root/build/zig-cache
mkdir -p "$dir" "$cache"
write() {
  local file=$dir/$1
  shift
  printf '%s\n' '#!/bin/sh' "$*" >"$file.new"
  chmod +x "$file.new"
  mv "$file.new" "$file"
}
env="ZIG_GLOBAL_CACHE_DIR='$cache' ZIG_LOCAL_CACHE_DIR='$cache'"
write cc "$env exec '$zig' cc -target $target \"\$@\""
write c++ "$env exec '$zig' c++ -target $target \"\$@\""
write ar "$env exec '$zig' ar \"\$@\""
write ranlib "$env exec '$zig' ranlib \"\$@\""

cat >"$dir/toolchain.cmake.new" <<EOF
# Cross-compiling for $target with Zig (written by tools/release/zig-toolchain.sh).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $arch)
set(CMAKE_C_COMPILER "$dir/cc")
set(CMAKE_CXX_COMPILER "$dir/c++")
set(CMAKE_AR "$dir/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "$dir/ranlib" CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
mv "$dir/toolchain.cmake.new" "$dir/toolchain.cmake"
echo "$dir"
