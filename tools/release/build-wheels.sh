#!/usr/bin/env bash
# build-wheels.sh [--python PYTHON]
#
# Builds the module's wheels into dist/, each both as manylinux_2_17 (glibc)
# and as musllinux_1_2 (musl, as on Alpine):
#   - x86_64, for every supported interpreter found (tools/find-pythons.sh),
#     and for every free-threaded one (tools/free-threaded-pythons.sh: cp313t,
#     built here where none is found; cp314t and cp315t where found);
#   - aarch64, for the interpreters of Debian's arm64 packages
#     (tools/release/arm64-pythons.sh).
# Then checks them with tools/release/check-wheels.sh.
#
# With --python (`make wheel`), only the wheel for PYTHON, an interpreter of
# this machine: for its version (free-threaded or not), its processor and
# its libc (glibc or musl), built and checked as every other, and put into
# dist/ beside the ones there.
#
# Every wheel is cross-built: Zig compiles the module for glibc 2.17, or for
# Debian bookworm's musl 1.2.3 (tools/release/zig-toolchain.sh), against the
# headers of the target interpreter, with HACL*'s SHA-512 (third_party/hacl/)
# compiled in, its symbols hidden. The interpreters that give the headers
# are glibc's: an interpreter's headers and its ABI are the same on both
# libcs for one processor, and only the extension's suffix differs, which on
# musl names musl from CPython 3.11 on (cpython-313-x86_64-linux-musl) and
# glibc before (3.10's configure took musl for glibc). The wheel itself is
# made by the project's build backend (scikit-build-core,
# through `python -m build`), told the target's headers, extension suffix
# and wheel tag instead of asking the interpreter that runs it. auditwheel
# repair then checks the wheel against the manylinux_2_17 policy, or the
# musllinux_1_2 one (run as on musl 1.2.3: tools/release/musl_auditwheel.py),
# and gives it that tag.
#
# Each wheel carries a bill of materials (CycloneDX, in its
# .dist-info/sboms/), written by tools/release/wheel_sbom.py from what goes into it:
# the package, the HACL* compiled in (third_party/hacl/hacl.env records it),
# Zig's libc++, the musl it is built against (for a musllinux wheel) and Zig
# itself.
#
# The wheels are reproducible: two builds of one commit, in any two folders,
# give the same bytes (tools/release/reproduce.sh checks it). The time stamps are
# the last commit's (SOURCE_DATE_EPOCH, unless it is set), no path of the
# machine goes into a binary (CMakeLists.txt), the
# build backend writes its archive in a fixed order with fixed time stamps
# (pyproject.toml's wheel.reproducible) and auditwheel keeps them; every
# tool is pinned (tools/release/requirements-wheels.txt) and the backend is the
# tools environment's own (no build isolation, which would install the
# newest one).
#
# Each target's build directory (build/wheel-ARCH-cpXY, build/wheel-ARCH-cpXY-musl) is kept, so that a
# second run only recompiles what changed. The unrepaired wheels go to
# build/wheelhouse. AUTHENTICATOR_JOBS sets the parallel compile jobs, and
# the wheels built at once (at most 8 by default).
set -euo pipefail
one=""
case ${1:-} in
  --python) one=${2:?"--python needs an interpreter"} ;;
  "") ;;
  *) echo "usage: build-wheels.sh [--python PYTHON]" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/../.."
root=$PWD
jobs=${AUTHENTICATOR_JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}
export AUTHENTICATOR_JOBS=$jobs

# The machine's own processor, for which the wheels of its interpreters are.
native=x86_64
if [ -n "$one" ]; then
  # VERSION (3.13t when free-threaded), processor and libc of the one
  # interpreter.
  read -r version native libc < <("$one" -c '
import platform, sys, sysconfig
free = "t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""
print("%d.%d%s" % (*sys.version_info[:2], free), platform.machine(), platform.libc_ver()[0] or "-")') ||
    { echo "cannot run $one" >&2; exit 1; }
  # Linux's other libc here is musl (platform.libc_ver() knows only glibc).
  case $libc in glibc) libc=gnu ;; *) libc=musl ;; esac
  case $native in x86_64 | aarch64) ;; *) echo "no wheels are made for $native" >&2; exit 1 ;; esac
  case ${version%t} in
    3.1[0-9]) ;;
    *) echo "$one is CPython $version; the module supports 3.10 and later" >&2; exit 1 ;;
  esac
  found="" free_threaded="" arm64=""
  case $version in
    *t) free_threaded="$version $one" ;;
    *) found="$version $one" ;;
  esac
  libcs=("$libc")
else
  libcs=(gnu musl)
  found=$(tools/find-pythons.sh)
  if [ -z "$found" ]; then
    echo "no supported CPython found; set AUTHENTICATOR_PYTHONS" >&2
    exit 1
  fi
  arm64=$(tools/release/arm64-pythons.sh)
  free_threaded=$(tools/free-threaded-pythons.sh)
fi

tools/release/tools-venv.sh .venv/tools tools/release/requirements-wheels.txt
# auditwheel runs the patchelf, and scikit-build-core the CMake and Ninja,
# that the tools environment holds.
export PATH="$root/.venv/tools/bin:$PATH"
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH
# The package's name and version, and the toolchain's, for the bills of
# materials.
read -r project_name project_version < <(.venv/tools/bin/python -c '
try:
    import tomllib
except ImportError:
    import tomli as tomllib
with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)["project"]
print(project["name"], project["version"])')
zig_version=$(.venv/tools/bin/python -m ziglang version)

mkdir -p dist
if [ -n "$one" ]; then
  abi=cp${version/./}
  # The platform tag of the wheel's libc: manylinux_* or musllinux_*.
  family=$([ "$libc" = musl ] && echo musllinux || echo manylinux)
  rm -f "dist/signin_authenticator-"*"-${abi%t}-$abi-${family}_"*"_$native.whl"
  rm -rf "build/wheelhouse/$native-$abi$([ "$libc" = gnu ] || echo "-$libc")"
else
  rm -f dist/signin_authenticator-*.whl dist/authenticator-*.whl
  rm -rf build/wheelhouse
fi

# stage_headers ARCH TAG SYSROOT INCLUDE MULTIARCH: copies the interpreter's
# headers (SYSROOT/INCLUDE) into build/python-headers/ARCH-TAG and prints
# that folder. Debian's pyconfig.h only picks the one of the compiler's
# architecture from the system's include folder (MULTIARCH/python3.X/); the
# copy holds that one itself, so that nothing else of the system's include
# folder (headers of a newer glibc) is seen.
stage_headers() {
  local arch=$1 tag=$2 sysroot=$3 include=$4 multiarch=$5
  local stage=$root/build/python-headers/$arch-$tag
  local own=$sysroot/usr/include/$multiarch/$(basename "$include")/pyconfig.h
  rm -rf "$stage"
  mkdir -p "$stage"
  cp -rL "$sysroot$include/." "$stage/"
  if [ -n "$multiarch" ] && [ -f "$own" ]; then
    cp "$own" "$stage/pyconfig.h"
  fi
  echo "$stage"
}

# build_wheel ARCH VERSION HEADERS SOABI LIBC: VERSION 3.13t is the
# free-threaded 3.13, whose wheel is tagged cp313-cp313t; LIBC is gnu or musl,
# SOABI the glibc interpreter's (a musl interpreter's, for musl, with
# `make wheel`).
build_wheel() {
  local arch=$1 version=$2 headers=$3 soabi=$4 libc=$5
  local abi=cp${version/./}
  local tag=${abi%t}
  local toolchain=${toolchain_of[$arch-$libc]}
  local name=$arch-$abi
  [ "$libc" = gnu ] || name+=-$libc
  local sbom=$root/build/sbom/$name/signin_authenticator.cdx.json
  local musl=() auditwheel=(.venv/tools/bin/auditwheel)
  if [ "$libc" = musl ]; then
    case $version in 3.10*) ;; *) soabi=${soabi/%-linux-gnu/-linux-musl} ;; esac
    musl=(--musl "$(cat "$toolchain/libc/version")")
    auditwheel=(.venv/tools/bin/python tools/release/musl_auditwheel.py "${musl[1]}")
  fi
  echo "=== $arch $libc wheel for CPython $version (headers: $headers, suffix .$soabi.so)" >&2
  .venv/tools/bin/python tools/release/wheel_sbom.py write --out "$sbom" \
    --name "$project_name" --version "$project_version" --wheel-tag "$tag-$abi-linux_$arch" \
    --hacl third_party/hacl/hacl.env --zig-version "$zig_version" \
    --compiler-version "$("$toolchain/cc" --version 2>/dev/null | head -n 1)" \
    ${musl[@]+"${musl[@]}"} --epoch "$SOURCE_DATE_EPOCH"
  SETUPTOOLS_EXT_SUFFIX=".$soabi.so" CMAKE_BUILD_PARALLEL_LEVEL=$jobs \
    .venv/tools/bin/python -m build --wheel --no-isolation --outdir "build/wheelhouse/$name" \
    -C "build-dir=$root/build/wheel-$name" \
    -C "cmake.toolchain-file=$toolchain/toolchain.cmake" \
    -C cmake.python-hints=false \
    -C "cmake.define.Python_INCLUDE_DIR=$headers" \
    -C "cmake.define.Python_SOABI=$soabi" \
    -C "cmake.define.AUTHENTICATOR_SBOM=$sbom" \
    -C "wheel.tags=$tag-$abi-linux_$arch" \
    "$root" >&2
  # auditwheel names only this machine's architecture's platforms; "auto"
  # is the most compatible one that the wheel's own architecture allows,
  # which tools/release/check-wheels.sh requires to be manylinux_2_17, or for
  # musl the one policy of the musl it is told of, musllinux_1_2.
  "${auditwheel[@]}" repair --plat auto --wheel-dir dist "build/wheelhouse/$name"/*.whl >&2
}

# Each processor's and libc's toolchain, made or found once, side by side,
# before the wheels that use them.
declare -A toolchain_of
arches=("$native")
[ -z "$arm64" ] || arches+=(aarch64)
rm -rf build/wheel-toolchains
mkdir -p build/wheel-toolchains
preparing=()
for arch in "${arches[@]}"; do
  for libc in "${libcs[@]}"; do
    tools/release/zig-toolchain.sh "$arch" "$libc" >"build/wheel-toolchains/$arch-$libc" &
    preparing+=($!)
  done
done
for pid in "${preparing[@]}"; do wait "$pid"; done
for arch in "${arches[@]}"; do
  for libc in "${libcs[@]}"; do
    read -r toolchain_of[$arch-$libc] <"build/wheel-toolchains/$arch-$libc"
  done
done

# The wheels build side by side, at most $jobs at once, each one's output in
# build/wheel-logs/ARCH-cpXY.log, printed whole when it fails.
rm -rf build/wheel-logs
mkdir -p build/wheel-logs
queue_wheel() {
  local log=build/wheel-logs/$1-cp${2/./}-$5.log
  while [ "$(jobs -pr | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  (
    set +e
    (set -e; build_wheel "$@") >"$log" 2>&1
    status=$?
    [ "$status" -eq 0 ] && exit 0
    echo "=== $1 $5 wheel for CPython $2 FAILED (exit status $status):"
    cat "$log"
    touch "$log.failed"
  ) >&2 &
}

# This machine's processor: each interpreter, here or in its Debian root,
# says where its headers are and what its extension suffix is.
while read -r version python debian_root; do
  [ -n "$version" ] || continue
  info=$(tools/in-root.sh "${debian_root:-}" "$python" -c 'import sysconfig
print(sysconfig.get_path("include"), sysconfig.get_config_var("SOABI"), sysconfig.get_config_var("MULTIARCH") or "")')
  read -r include soabi multiarch <<<"$info"
  headers=$(stage_headers "$native" "cp${version/./}" "${debian_root:-}" "$include" "$multiarch")
  for libc in "${libcs[@]}"; do queue_wheel "$native" "$version" "$headers" "$soabi" "$libc"; done
done <<<"$found"
# The free-threaded ones, here or built (a free-threaded pyconfig.h defines
# Py_GIL_DISABLED, which the module is compiled for).
while read -r version python; do
  [ -n "$version" ] || continue
  read -r include soabi < <("$python" -c 'import sysconfig
print(sysconfig.get_path("include"), sysconfig.get_config_var("SOABI"))')
  headers=$(stage_headers "$native" "cp${version/./}" "" "$include" "")
  for libc in "${libcs[@]}"; do queue_wheel "$native" "$version" "$headers" "$soabi" "$libc"; done
done <<<"$free_threaded"

# aarch64: the interpreters cannot run here without emulation, so their
# build configuration is read from their files.
while read -r version python debian_root; do
  [ -n "$version" ] || continue
  config=$(ls "$debian_root/usr/lib/python$version"/_sysconfigdata__linux_aarch64-linux-gnu.py)
  soabi=$(sed -n "s/^ *'SOABI': '\([^']*\)',\$/\1/p" "$config")
  if [ -z "$soabi" ]; then
    echo "no SOABI in $config" >&2
    exit 1
  fi
  headers=$(stage_headers aarch64 "cp${version/./}" "$debian_root" "/usr/include/python$version" aarch64-linux-gnu)
  for libc in "${libcs[@]}"; do queue_wheel aarch64 "$version" "$headers" "$soabi" "$libc"; done
done <<<"$arm64"

wait
if ls build/wheel-logs/*.failed >/dev/null 2>&1; then exit 1; fi
if [ -n "$one" ]; then
  exec tools/release/check-wheels.sh "dist/signin_authenticator-"*"-${abi%t}-$abi-${family}"*"_$native.whl"
fi
exec tools/release/check-wheels.sh
