#!/usr/bin/env bash
# musl-check.sh VERSION
# Tests the musllinux wheel of CPython VERSION (3.13, or 3.13t for the
# free-threaded one) from dist/ (make wheels) on CPython for musl
# (tools/musl-pythons.sh: built here, or $AUTHENTICATOR_MUSL_PYTHONS):
#   - pip's platform tags: the musl interpreter's pip refuses the manylinux
#     wheel of the same version, and this machine's glibc pip (the tools
#     environment's) refuses the musllinux one;
#   - installs the musllinux wheel into a new virtual environment of the musl
#     interpreter (.venv/musl-pyVERSION), with the stand-in user store and the
#     test tools, and from a folder outside the project runs the whole suite
#     and mypy's stubtest against it; on 3.13t it first checks that
#     `import authenticator` leaves the GIL off.
# The musl interpreter's pip reaches no index (it has no certificates): the
# test tools, PyJWT and what they need come as pure-Python wheels (platform
# tag "any"), at the versions of requirements-free-threaded.lock (as
# constraints: tools/constraints.sh), whose hypothesis is the last release
# with such a wheel (the later ones have compiled wheels only), and that this
# machine's pip downloads into
# build/musl-wheels/, and the musl pip installs them from there with no
# index. The stand-in store's bcrypt has no such wheel: it is installed
# without it and uses the pure-Python bcrypt of the leak check
# (tests/leaks/bcrypt.py), as on the free-threaded interpreters.
set -euo pipefail
version=${1:?usage: musl-check.sh VERSION}
cd "$(dirname "$0")/.."
abi=cp${version/./}
tag=${abi%t}
arch=$(uname -m)
venv=.venv/musl-py$version
shopt -s nullglob
musl_wheels=(dist/signin_authenticator-*-"$tag-$abi"-musllinux_*_"$arch".whl)
glibc_wheels=(dist/signin_authenticator-*-"$tag-$abi"-manylinux*_"$arch".whl)
shopt -u nullglob
if [ ${#musl_wheels[@]} -ne 1 ] || [ ${#glibc_wheels[@]} -ne 1 ]; then
  echo "musl-check.sh: no musllinux and manylinux $abi wheels for $arch in dist/ (make wheels)" >&2
  exit 1
fi
wheel=${musl_wheels[0]}
source tools/wheel-test-common.sh

python=$(AUTHENTICATOR_MUSL_VERSIONS=$version tools/musl-pythons.sh | sed -n "s/^$version //p")
[ -n "$python" ] || { echo "musl-check.sh: no CPython $version for musl" >&2; exit 1; }
tools/release/tools-venv.sh .venv/tools tools/release/requirements-wheels.txt
echo "=== CPython $version on musl: $python"
"$python" -c 'import sys, sysconfig; print(sys.version); print("extension suffix:", sysconfig.get_config_var("EXT_SUFFIX"))'
readelf -l "$python" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]/program interpreter: \1/p'

"$python" -m venv "$venv"
pip=("$venv/bin/python" -m pip --disable-pip-version-check -q)
echo "=== pip's platform tags"
printf 'the musl interpreter: '
refuses "${pip[@]}" install --dry-run --no-index --no-deps "${glibc_wheels[0]}"
printf 'this machine'"'"'s glibc interpreter: '
refuses .venv/tools/bin/python -m pip --disable-pip-version-check -q install --dry-run --no-index \
  --no-deps --target "$(mktemp -d)" "$wheel"

echo "=== the test tools, from pure-Python wheels"
install_from_pure_wheels "${version%t}" "$root/build/musl-wheels/$abi" "${test_requirements[@]}"

outside=$(mktemp -d)
trap 'rm -rf "$outside"' EXIT
cd "$outside"
show_module
if [ "$version" != "${version%t}" ]; then
  answer=$(env -u PYTHON_GIL "$venv/bin/python" -W error -c \
    'import sys, authenticator; print(sys._is_gil_enabled())' 2>&1) || true
  [ "$answer" = False ] || { echo "import authenticator does not leave the GIL off: $answer" >&2; exit 1; }
  echo "import authenticator: the GIL stays off"
fi
run_suite "$root/tests"
run_stubtest
rm -rf "$venv"
