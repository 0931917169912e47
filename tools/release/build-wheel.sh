#!/usr/bin/env bash
# build-wheel.sh ARCH LIBC TOOLCHAIN PYTHON [ROOT]
#
# Builds the module's wheel for the interpreter PYTHON (run in the Debian
# root ROOT where given; an aarch64 one is not run, its root's files give its
# configuration) for processor ARCH and libc LIBC (gnu: manylinux_2_17; musl:
# musllinux_1_2), repairs it with auditwheel into dist/ and prints its path.
# TOOLCHAIN (tools/release/zig-toolchain.sh) is Zig cross-compiling for glibc
# 2.17 or musl 1.2.3 against a copy of the interpreter's headers, with
# HACL*'s SHA-512 compiled in; the build backend is told the headers, the
# extension suffix (which names musl from 3.11 on) and the tag. The wheel
# carries a bill of materials (tools/release/wheel_sbom.py) and reproduces:
# SOURCE_DATE_EPOCH (the last commit's), no machine path in a binary, pinned
# tools (tools/release/requirements-wheels.txt). Its build folder,
# build/wheel-ARCH-cpXY[-musl], is kept for the next run.
set -euo pipefail
[ $# -ge 4 ] || { echo "usage: build-wheel.sh ARCH LIBC TOOLCHAIN PYTHON [ROOT]" >&2; exit 2; }
arch=$1 libc=$2 toolchain=$3 python=$4 debian_root=${5:-}
cd "$(dirname "$0")/../.."
root=$PWD
tools=$root/.venv/tools/bin
tools/release/tools-venv.sh .venv/tools tools/release/requirements-wheels.txt
export PATH="$tools:$PATH"
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}

# The interpreter's version (3.13t when free-threaded), headers, extension
# suffix and multiarch folder.
if [ "$arch" = "$(uname -m)" ]; then
  read -r version include soabi multiarch < <(tools/in-root.sh "$debian_root" "$python" -c '
import sys, sysconfig
free = "t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""
print("%d.%d%s" % (*sys.version_info[:2], free), sysconfig.get_path("include"),
      sysconfig.get_config_var("SOABI"), sysconfig.get_config_var("MULTIARCH") or "-")') ||
    { echo "cannot run $python" >&2; exit 1; }
  [ "$multiarch" != - ] || multiarch=""
else
  version=${python#python}
  include=/usr/include/python$version multiarch=$arch-linux-gnu
  config=$debian_root/usr/lib/python$version/_sysconfigdata__linux_$multiarch.py
  soabi=$(sed -n "s/^ *'SOABI': '\([^']*\)',\$/\1/p" "$config")
  [ -n "$soabi" ] || { echo "no SOABI in $config" >&2; exit 1; }
fi
case ${version%t} in
  3.1[0-9]) ;;
  *) echo "$python is CPython $version; the module supports 3.10 and later" >&2; exit 1 ;;
esac
abi=cp${version/./}
tag=${abi%t}
name=$arch-$abi
family=manylinux
musl=()
auditwheel=("$tools/auditwheel")
if [ "$libc" = musl ]; then
  name+=-musl family=musllinux
  [[ $version == 3.10* ]] || soabi=${soabi/%-linux-gnu/-linux-musl}
  musl=(--musl "$(cat "$toolchain/libc/version")")
  auditwheel=("$tools/python" tools/release/musl_auditwheel.py "${musl[1]}")
fi

# A copy of the headers, with the pyconfig.h of the target's multiarch
# folder, so that nothing else of the system's include folder is seen.
headers=$root/build/python-headers/$name
rm -rf "$headers"
mkdir -p "$headers"
cp -rL "$debian_root$include/." "$headers/"
own=$debian_root/usr/include/$multiarch/$(basename "$include")/pyconfig.h
[ -z "$multiarch" ] || [ ! -f "$own" ] || cp "$own" "$headers/pyconfig.h"

read -r project_name project_version < <("$tools/python" -c '
try:
    import tomllib
except ImportError:
    import tomli as tomllib
project = tomllib.load(open("pyproject.toml", "rb"))["project"]
print(project["name"], project["version"])')
sbom=$root/build/sbom/$name/signin_authenticator.cdx.json
"$tools/python" tools/release/wheel_sbom.py write --out "$sbom" \
  --name "$project_name" --version "$project_version" --wheel-tag "$tag-$abi-linux_$arch" \
  --hacl third_party/hacl/hacl.env --zig-version "$("$tools/python" -m ziglang version)" \
  --compiler-version "$("$toolchain/cc" --version 2>/dev/null | head -n 1)" \
  ${musl[@]+"${musl[@]}"} --epoch "$SOURCE_DATE_EPOCH"

echo "=== $arch $libc wheel for CPython $version (headers: $headers, suffix .$soabi.so)" >&2
rm -rf "build/wheelhouse/$name"
rm -f dist/signin_authenticator-*-"$tag-$abi-${family}"*"_$arch.whl"
SETUPTOOLS_EXT_SUFFIX=".$soabi.so" CMAKE_BUILD_PARALLEL_LEVEL=${AUTHENTICATOR_JOBS:-$(nproc)} \
  "$tools/python" -m build --wheel --no-isolation --outdir "build/wheelhouse/$name" \
  -C "build-dir=$root/build/wheel-$name" \
  -C "cmake.toolchain-file=$toolchain/toolchain.cmake" \
  -C cmake.python-hints=false \
  -C "cmake.define.Python_INCLUDE_DIR=$headers" \
  -C "cmake.define.Python_SOABI=$soabi" \
  -C "cmake.define.AUTHENTICATOR_SBOM=$sbom" \
  -C "wheel.tags=$tag-$abi-linux_$arch" \
  "$root" >&2
# "auto": the most compatible platform that the wheel allows, which
# tools/release/check-wheels.sh requires to be the one its name says.
"${auditwheel[@]}" repair --plat auto --wheel-dir dist "build/wheelhouse/$name"/*.whl >&2
ls dist/signin_authenticator-*-"$tag-$abi-${family}"*"_$arch.whl"
