#!/usr/bin/env bash
# test-arm64.sh [--part K/N] PYTHON ROOT WHEEL
# test-arm64.sh --musl PYTHON WHEEL MANYLINUX-WHEEL
# Tests an aarch64 wheel of the module under emulation (it runs itself under
# tools/with-arm64.sh), installed into a new environment named after the
# wheel (.venv/arm64-NAME[-partK], kept only if it fails), from a folder
# outside the project, so that no source folder is on sys.path.
#   - PYTHON is Debian's arm64 interpreter (python3.14) in the Debian root
#     ROOT (tools/release/arm64-pythons.sh). Emulated, pip would take minutes:
#     this machine's (the tools environment's) installs the wheel, the
#     stand-in user store and the test requirements at the lock's versions,
#     asked for the target's interpreter and platform.
#   - With --musl, PYTHON is CPython for aarch64 on musl (tools/musl-pythons.sh
#     --build 3.13 aarch64). Its own pip must refuse MANYLINUX-WHEEL for its
#     platform tags, and installs WHEEL and the tests' requirements from
#     pure-Python wheels (install_from_pure_wheels, tools/wheel-test-common.sh).
# Runs the README's example, the printed walk-through and the sign-in,
# refresh and reset tests; with --part K/N instead the K-th of N parts of the
# whole suite (pytest-split), and mypy's stubtest with the last part, so that
# N runs side by side test what --part 1/1 does in one.
set -euo pipefail
usage="usage: test-arm64.sh [--part K/N] PYTHON ROOT WHEEL | --musl PYTHON WHEEL MANYLINUX-WHEEL"
arguments=("$@")
part="" musl=no
if [ "${1:-}" = --part ]; then
  part=${2:-}
  [[ "$part" =~ ^[1-9][0-9]*/[1-9][0-9]*$ ]] && [ "${part%/*}" -le "${part#*/}" ] || {
    echo "test-arm64.sh: --part takes K/N with 1 <= K <= N, not '$part'" >&2
    exit 2
  }
  shift 2
elif [ "${1:-}" = --musl ]; then
  musl=yes
  shift
fi
[ $# -eq 3 ] || { echo "$usage" >&2; exit 2; }
[ -n "${AUTHENTICATOR_WITH_ARM64:-}" ] || exec "$(dirname "$0")/../with-arm64.sh" "$0" "${arguments[@]}"
python=$1
if [ "$musl" = yes ]; then
  debian_root="" wheel=$2 manylinux_wheel=$3
else
  debian_root=$2 wheel=$3
fi
venv=.venv/arm64-$(basename "$wheel" .whl)${part:+-part${part%/*}}
source "$(dirname "$0")/../wheel-test-common.sh"

mkdir -p "$debian_root/tmp"
outside=$(mktemp -d -p "$debian_root/tmp")
trap 'rm -rf "$outside"' EXIT
# Inside the root (or here, without one) the folder is /tmp/NAME.
inside=/tmp/${outside##*/}
run_in_venv() { "$root/tools/in-root.sh" "$debian_root" /bin/sh -c 'cd "$0" && exec "$@"' "$inside" "$@"; }

if [ "$musl" = yes ]; then
  # Linked dynamically, and loaded by musl's aarch64 loader, not glibc's.
  loader=$(readelf -l "$python" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]/\1/p')
  case $loader in
    */ld-musl-aarch64.so.1) echo "program interpreter: $loader" ;;
    *)
      echo "$python is not loaded by musl's aarch64 loader: ${loader:-it has none (linked statically)}" >&2
      exit 1
      ;;
  esac
fi
run_in_venv "$python" -m venv ${debian_root:+--without-pip} "$venv"
read -r version tag site <<<"$(run_in_venv "$venv/bin/python" -c '
import sys, sysconfig
print("%d.%d" % sys.version_info[:2], "cp%d%d" % sys.version_info[:2], sysconfig.get_path("purelib"))')"
echo "=== aarch64 CPython $version (emulated), installed from ${wheel##*/}"

if [ "$musl" = yes ]; then
  printf 'the musl pip: '
  refuses "$venv/bin/python" -m pip --disable-pip-version-check -q install --dry-run --no-index --no-deps \
    "$manylinux_wheel"
  install_from_pure_wheels "$version" "$root/build/musl-wheels/$tag-aarch64" -r "$root/requirements-test.txt"
else
  "$root/tools/release/tools-venv.sh" "$root/.venv/tools" "$root/tools/release/requirements-wheels.txt"
  # glibc of bookworm and sid is far newer than any manylinux tag below.
  platforms=()
  for glibc in 17 28 31 34 35 36 39; do platforms+=(--platform "manylinux_2_${glibc}_aarch64"); done
  "$root/.venv/tools/bin/python" -m pip --disable-pip-version-check -q install \
    --target "$site" --upgrade --only-binary=:all: "${platforms[@]}" \
    --python-version "$version" --implementation cp --abi "$tag" \
    --constraint "$("$root/tools/constraints.sh")" "${test_requirements[@]}" \
    ${part:+-r "$root/tools/release/requirements-split.txt"} \
    "$("$root/tools/standin-wheel.sh" "$root/.venv/tools/bin/python")" "$wheel"
fi

show_module
if [ -n "$part" ]; then
  run_suite --splits "${part#*/}" --group "${part%/*}" \
    --splitting-algorithm least_duration --durations-path "$inside/.test_durations" "$root/tests"
  if [ "${part%/*}" = "${part#*/}" ]; then run_stubtest; fi
else
  flows=(test_readme_example.py test_sign_in_example.py test_callback_token.py test_refresh.py
    test_reset_token.py)
  run_suite "${flows[@]/#/$root/tests/}"
fi
rm -rf "$venv"
