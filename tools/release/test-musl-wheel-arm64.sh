#!/usr/bin/env bash
# test-musl-wheel-arm64.sh PYTHON VENV WHEEL GLIBC-WHEEL TEST...
# Tests an aarch64 musllinux wheel of the module on PYTHON, CPython for
# aarch64 on musl (tools/musl-pythons.sh --build 3.13 aarch64), under
# emulation; tools/release/test-arm64.sh --musl runs it:
#   - PYTHON's pip refuses GLIBC-WHEEL, the manylinux wheel of the same
#     version, for its platform tags (musl's loader tells pip the libc);
#   - WHEEL, PyJWT, the stand-in user store and pytest go into a new virtual
#     environment VENV (removed first) of PYTHON, and from a folder outside
#     the project the TESTs (test files under tests/) run.
# As on the x86_64 musl interpreters (tools/musl-check.sh), that pip reaches
# no index: pytest, PyJWT and what they need come as pure-Python wheels at
# the versions of requirements-free-threaded.lock, which this machine's pip
# (the tools environment's) downloads into build/musl-wheels/cp313-aarch64/,
# and the store's bcrypt is the pure-Python one of the leak check
# (tests/leaks/bcrypt.py). Unlike tools/release/test-wheel-arm64.sh, which
# installs into the emulated environment with this machine's pip, this runs
# the emulated pip itself: what it takes for the platform is the point, and
# on an interpreter without pointer authentication that costs seconds.
# Must run under tools/with-arm64.sh.
set -euo pipefail
python=$1
venv=$2
wheel=$3
glibc_wheel=$4
shift 4
source "$(dirname "$0")/../wheel-test-common.sh"
case $glibc_wheel in /*) ;; *) glibc_wheel=$root/$glibc_wheel ;; esac

"$python" -c 'import platform, sys, sysconfig
print(sys.version, "on", platform.machine())
print("extension suffix:", sysconfig.get_config_var("EXT_SUFFIX"))'
# Linked dynamically, and loaded by musl's aarch64 loader, not glibc's.
loader=$(readelf -l "$python" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]/\1/p')
case $loader in
  */ld-musl-aarch64.so.1) echo "program interpreter: $loader" ;;
  *)
    echo "$python is not loaded by musl's aarch64 loader: ${loader:-it has none (linked statically)}" >&2
    exit 1
    ;;
esac

"$python" -m venv "$venv"
echo "=== pip's platform tags"
printf 'the musl pip: '
refuses "$venv/bin/python" -m pip --disable-pip-version-check -q install --dry-run --no-index --no-deps \
  "$glibc_wheel"

echo "=== pytest and PyJWT, from pure-Python wheels"
install_from_pure_wheels 3.13 "$root/build/musl-wheels/cp313-aarch64" -r "$root/requirements-test.txt"

outside=$(mktemp -d)
trap 'rm -rf "$outside"' EXIT
cd "$outside"
show_module
tests=()
for test in "$@"; do tests+=("$root/tests/$test"); done
run_suite "${tests[@]}"
