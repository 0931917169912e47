#!/usr/bin/env bash
# musl-check.sh PYTHON MUSLLINUX-WHEEL MANYLINUX-WHEEL
# Tests the musllinux wheel on PYTHON, CPython 3.13 or 3.13t for musl
# (tools/musl-pythons.sh): PYTHON's pip must refuse MANYLINUX-WHEEL, and this
# machine's glibc pip MUSLLINUX-WHEEL, for their platform tags; then, in a new
# environment (.venv/musl-pyX.Y[t]) with the test tools from pure-Python wheels
# (install_from_pure_wheels: PYTHON's pip reaches no index), the import leaves
# the GIL off on 3.13t, and the whole suite and mypy's stubtest pass.
set -euo pipefail
[ $# -eq 3 ] && [[ ${2##*/} == *-musllinux_* && ${3##*/} == *-manylinux* ]] || {
  echo "usage: musl-check.sh PYTHON MUSLLINUX-WHEEL MANYLINUX-WHEEL" >&2
  exit 2
}
python=$1 wheel=$2 glibc_wheel=$3
echo "=== CPython for musl: $python"
version=$("$python" -c 'import sys, sysconfig
print(sys.version, "extension suffix:", sysconfig.get_config_var("EXT_SUFFIX"), file=sys.stderr)
print("%d.%d" % sys.version_info[:2] + "t" * bool(sysconfig.get_config_var("Py_GIL_DISABLED")))')
venv=.venv/musl-py$version
source "$(dirname "$0")/wheel-test-common.sh"
case $glibc_wheel in /*) ;; *) glibc_wheel=$root/$glibc_wheel ;; esac

tools=$root/.venv/tools/bin/python
"$root/tools/release/tools-venv.sh" "$root/.venv/tools" "$root/tools/release/requirements-wheels.txt"
readelf -l "$python" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]/program interpreter: \1/p'

"$python" -m venv "$venv"
echo "=== pip's platform tags"
printf 'the musl interpreter: '
refuses "$venv/bin/python" -m pip --disable-pip-version-check -q install --dry-run --no-index --no-deps \
  "$glibc_wheel"
printf 'this machine'"'"'s glibc interpreter: '
refuses "$tools" -m pip --disable-pip-version-check -q install --dry-run --no-index --no-deps \
  --target "$(mktemp -d)" "$wheel"

echo "=== the test tools, from pure-Python wheels"
abi=cp${version/./}
install_from_pure_wheels "${version%t}" "$root/build/musl-wheels/$abi" "${test_requirements[@]}"

outside=$(mktemp -d)
trap 'rm -rf "$outside"' EXIT
cd "$outside"
show_module
[ "$version" = "${version%t}" ] || gil_stays_off
run_suite "$root/tests"
run_stubtest
rm -rf "$venv"
echo "musl check passed: $wheel"
