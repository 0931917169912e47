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
pip=("$venv/bin/python" -m pip --disable-pip-version-check -q)
echo "=== pip's platform tags"
if out=$("${pip[@]}" install --dry-run --no-index --no-deps "$glibc_wheel" 2>&1); then
  echo "the musl pip installs ${glibc_wheel##*/}, which its platform tags should refuse" >&2
  exit 1
fi
grep -q "is not a supported wheel on this platform" <<<"$out" || {
  echo "the musl pip refuses ${glibc_wheel##*/} for another reason than its platform:" >&2
  echo "$out" >&2
  exit 1
}
echo "the musl pip refuses, as it should: ${glibc_wheel##*/}"

echo "=== pytest and PyJWT, from pure-Python wheels"
"$root/tools/release/tools-venv.sh" "$root/.venv/tools" "$root/tools/release/requirements-wheels.txt"
constraints=$("$root/tools/constraints.sh" --lock "$root/requirements-free-threaded.lock")
requirements=(-r "$root/requirements-test.txt" "$(sed -n 's/.*"\(PyJWT>=[0-9.]*\)".*/\1/p' "$root/pyproject.toml")")
wheels=$root/build/musl-wheels/cp313-aarch64
mkdir -p "$wheels"
"$root/.venv/tools/bin/python" -m pip --disable-pip-version-check -q download --dest "$wheels" \
  --only-binary :all: --platform any --python-version 3.13 --implementation cp \
  --constraint "$constraints" "${requirements[@]}"
"${pip[@]}" install --no-index --find-links "$wheels" --constraint "$constraints" "${requirements[@]}"
"${pip[@]}" install --no-index --no-deps "$("$root/tools/standin-wheel.sh" "$root/.venv/tools/bin/python")" "$wheel"
cp "$root/tests/leaks/bcrypt.py" "$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')/"

outside=$(mktemp -d)
trap 'rm -rf "$outside"' EXIT
cd "$outside"
show_module
tests=()
for test in "$@"; do tests+=("$root/tests/$test"); done
run_suite "${tests[@]}"
