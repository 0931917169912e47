#!/usr/bin/env bash
# zig-toolchain.sh ARCH [LIBC]
# Sets up the tools environment's Zig for ARCH (x86_64, aarch64) and LIBC: gnu
# (the default) for glibc 2.17, the manylinux_2_17 floor, or musl for Debian
# bookworm's musl 1.2.3, the musllinux_1_2 wheels'. Prints the folder: cc, c++,
# ar and ranlib, which run zig for that target with build/zig-cache, and
# toolchain.cmake, which finds libraries and headers only in
# CMAKE_FIND_ROOT_PATH. For musl, ZIG_LIBC names libc/, made from Debian's
# musl-dev (tools/debian-root.sh) in place of Zig's newer musl.
set -euo pipefail
arch=${1:-} libc=${2:-gnu}
root=$(cd "$(dirname "$0")/../.." && pwd)
case $arch-$libc in
  x86_64-gnu | aarch64-gnu) target=$arch-linux-gnu.2.17 dir=$root/build/zig-$arch ;;
  x86_64-musl | aarch64-musl) target=$arch-linux-musl dir=$root/build/zig-$arch-musl ;;
  *) echo "usage: zig-toolchain.sh x86_64|aarch64 [gnu|musl]" >&2; exit 2 ;;
esac

"$root/tools/release/tools-venv.sh" "$root/.venv/tools" "$root/tools/release/requirements-wheels.txt"
zig=$("$root/.venv/tools/bin/python" -c 'import os, ziglang; print(os.path.dirname(ziglang.__file__))')/zig
[ -x "$zig" ] || { echo "zig-toolchain.sh: the ziglang package has no zig command at $zig" >&2; exit 1; }
export ZIG_GLOBAL_CACHE_DIR=$root/build/zig-cache ZIG_LOCAL_CACHE_DIR=$root/build/zig-cache
mkdir -p "$dir" "$ZIG_GLOBAL_CACHE_DIR"
env="ZIG_GLOBAL_CACHE_DIR='$ZIG_GLOBAL_CACHE_DIR' ZIG_LOCAL_CACHE_DIR='$ZIG_GLOBAL_CACHE_DIR'"
flags=""
if [ "$libc" = musl ]; then
  debian_arch=${arch/x86_64/amd64}
  musl_root=$("$root/tools/debian-root.sh" --suite bookworm --arch "${debian_arch/aarch64/arm64}" \
    --variant extract musl musl-dev)
  libc_dir=$dir/libc
  # Debian's headers with Zig's kernel ones (libc++ needs <linux/futex.h>), its
  # start files and libraries, its libc.so named as on Alpine (the policy's
  # name), empty crtbegin/crtend files (LLD defines __dso_handle), its version.
  # Made again only for another root: newer headers would recompile everything.
  if [ "$(cat "$libc_dir/root" 2>/dev/null)" != "$musl_root" ]; then
    rm -rf "$libc_dir.new"
    mkdir -p "$libc_dir.new/include" "$libc_dir.new/lib"
    zig_include=$(dirname "$zig")/lib/libc/include
    cp -r "$zig_include/any-linux-any/." "$zig_include/${arch/x86_64/x86}-linux-any/." \
      "$musl_root/usr/include/$target/." "$libc_dir.new/include/"
    cp "$musl_root/usr/lib/$target"/*.o "$musl_root/usr/lib/$target"/*.a "$libc_dir.new/lib/"
    cp "$musl_root/lib/$target/libc.so" "$libc_dir.new/lib/libc.so"
    "$root/.venv/tools/bin/patchelf" --set-soname "libc.musl-$arch.so.1" "$libc_dir.new/lib/libc.so"
    for part in crtbegin crtend crtbeginS crtendS; do
      : | "$zig" cc -target "$target" -c -x c -o "$libc_dir.new/lib/$part.o" -
    done
    # The extract variant leaves dpkg's status empty; the changelog names the version.
    gzip -dc "$musl_root/usr/share/doc/musl-dev/changelog.Debian.gz" |
      sed -n '1s/^musl (\([^)]*\)).*/\1/p' >"$libc_dir.new/version"
    [ -s "$libc_dir.new/version" ] ||
      { echo "zig-toolchain.sh: no musl-dev version in $musl_root" >&2; exit 1; }
    printf '%s\n' "include_dir=$libc_dir/include" "sys_include_dir=$libc_dir/include" \
      "crt_dir=$libc_dir/lib" "gcc_dir=$libc_dir/lib" msvc_lib_dir= kernel32_lib_dir= \
      darwin_sdk_dir= >"$libc_dir.new/libc.txt"
    echo "$musl_root" >"$libc_dir.new/root"
    rm -rf "$libc_dir"
    mv "$libc_dir.new" "$libc_dir"
  fi
  env+=" ZIG_LIBC='$libc_dir/libc.txt'"
  # Unoptimised code (CMake's compiler checks) gets UBSan, whose runtime calls
  # statx, a function of musl 1.2.5; the optimised wheels hold none of it.
  flags=" -fno-sanitize=undefined"
fi
for tool in cc c++ ar ranlib; do
  case $tool in cc | c++) run="$tool -target $target$flags" ;; *) run=$tool ;; esac
  printf '%s\n' '#!/bin/sh' "$env exec '$zig' $run \"\$@\"" >"$dir/$tool.new"
  chmod +x "$dir/$tool.new"
  mv "$dir/$tool.new" "$dir/$tool"
done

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
