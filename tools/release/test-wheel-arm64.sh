#!/usr/bin/env bash
# test-wheel-arm64.sh ROOT PYTHON VENV WHEEL [--part K/N | TEST...]
# Tests an aarch64 wheel of the module under emulation: installs it into a
# new virtual environment VENV (removed first) of PYTHON, an interpreter of
# the Debian arm64 root ROOT (tools/release/arm64-pythons.sh), with the stand-in user
# store and the test requirements at the lock's versions (requirements.lock,
# as constraints: tools/constraints.sh), and runs from a folder outside the
# project, so that no source folder is on sys.path:
#   - with TESTs (test files or node ids under tests/), just those;
#   - without, the whole suite and mypy's stubtest of the installed stubs;
#   - with --part K/N, the K-th of N parts of the whole suite (pytest-split,
#     every Nth test from the K-th, so that each part takes about as long),
#     and stubtest with the last part: N runs with K from 1 to N test what
#     one run without it does, side by side.
# Must run under tools/with-arm64.sh.
#
# pip itself would run emulated for minutes; the packages are instead
# installed by this machine's pip (the tools environment's), asked for the
# wheels of the target's interpreter and architecture, into the site-packages
# folder of the environment that the emulated interpreter made.
set -euo pipefail
debian_root=$1
python=$2
venv=$3
wheel=$4
shift 4
part=""
if [ "${1:-}" = --part ]; then
  part=${2:?--part needs K/N}
  shift 2
  [[ "$part" =~ ^[1-9][0-9]*/[1-9][0-9]*$ ]] && [ "${part%/*}" -le "${part#*/}" ] || {
    echo "test-wheel-arm64.sh: --part takes K/N with 1 <= K <= N, not $part" >&2
    exit 2
  }
fi
source "$(dirname "$0")/../wheel-test-common.sh"

"$root/tools/in-root.sh" "$debian_root" "$python" -m venv --without-pip "$venv"
read -r version tag site <<<"$("$root/tools/in-root.sh" "$debian_root" "$venv/bin/python" -c '
import sys, sysconfig
print("%d.%d" % sys.version_info[:2], "cp%d%d" % sys.version_info[:2], sysconfig.get_path("purelib"))')"

"$root/tools/release/tools-venv.sh" "$root/.venv/tools" "$root/tools/release/requirements-wheels.txt"
store=$(mktemp -d)
mkdir -p "$debian_root/tmp"
outside=$(mktemp -d -p "$debian_root/tmp")
trap 'rm -rf "$store" "$outside"' EXIT
cp "$("$root/tools/standin-wheel.sh" "$root/.venv/tools/bin/python")" "$store/"
# glibc of bookworm and sid is far newer than any manylinux tag below.
platforms=()
for glibc in 17 28 31 34 35 36 39; do platforms+=(--platform "manylinux_2_${glibc}_aarch64"); done
"$root/.venv/tools/bin/python" -m pip --disable-pip-version-check -q install \
  --target "$site" --upgrade --only-binary=:all: "${platforms[@]}" \
  --python-version "$version" --implementation cp --abi "$tag" \
  --constraint "$("$root/tools/constraints.sh")" "${test_requirements[@]}" \
  ${part:+-r "$root/tools/release/requirements-split.txt"} "$store"/*.whl "$wheel"

# Inside the root the temporary folder is /tmp/NAME.
inside=/tmp/$(basename "$outside")
run_in_venv() { "$root/tools/in-root.sh" "$debian_root" /bin/sh -c 'cd "$0" && exec "$@"' "$inside" "$@"; }
show_module
if [ -n "$part" ]; then
  run_suite --splits "${part#*/}" --group "${part%/*}" \
    --splitting-algorithm least_duration --durations-path "$inside/.test_durations" "$root/tests"
  if [ "${part%/*}" = "${part#*/}" ]; then
    run_stubtest
  fi
elif [ $# -gt 0 ]; then
  tests=()
  for test in "$@"; do tests+=("$root/tests/$test"); done
  run_suite "${tests[@]}"
else
  run_suite "$root/tests"
  run_stubtest
fi
