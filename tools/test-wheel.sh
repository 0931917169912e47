#!/usr/bin/env bash
# test-wheel.sh [--root ROOT] [--musl MANYLINUX-WHEEL] [--flows | --part K/N]
#               PYTHON VENV WHEEL [REQUIREMENT...]
# Installs WHEEL into a new environment VENV of PYTHON with the stand-in store and the test tools, at
# the lock's versions but for the packages that the REQUIREMENTs name (PyJWT==2.15.0, say), and from
# a folder outside the project runs the whole suite and mypy's stubtest; --flows runs the README's
# example, the printed walk-through and the sign-in, refresh and reset tests, --part K/N the K-th of N
# parts of the suite (pytest-split), stubtest with the last. On free-threaded CPython the import must
# leave the GIL off, and the tools come from wheels only. An aarch64 WHEEL runs emulated
# (tools/with-arm64.sh), its environment removed if it passes. --root: PYTHON runs in the Debian root
# ROOT and this machine's pip installs for it (emulated, pip takes minutes). --musl: PYTHON is CPython
# for musl, loaded by musl's loader; its pip must refuse MANYLINUX-WHEEL, and this machine's WHEEL, for
# their platform tags, and as it reaches no index the tools come as pure-Python wheels.
set -euo pipefail
usage() { sed -n '2s/^# /usage: /p; 3s/^# /       /p' "$0" >&2; exit 2; }
arguments=("$@") debian_root="" musl="" part="" flows=no
while [ $# -gt 0 ]; do
  case $1 in
    --root) [ $# -ge 2 ] || usage; debian_root=$2; shift 2 ;;
    --musl) [ $# -ge 2 ] || usage; musl=$2; shift 2 ;;
    --part) [ $# -ge 2 ] || usage; part=$2; shift 2 ;;
    --flows) flows=yes; shift ;;
    *) break ;;
  esac
done
[ $# -ge 3 ] || usage
[ -z "$part" ] || [[ "$part" =~ ^[1-9][0-9]*/[1-9][0-9]*$ && ${part%/*} -le ${part#*/} ]] || {
  echo "test-wheel.sh: --part takes K/N with 1 <= K <= N, not '$part'" >&2
  exit 2
}
python=$1 venv=$2 wheel=$3
machine=$(sed -E 's/.*_(x86_64|aarch64)\.whl$/\1/' <<<"$wheel")
[ "$machine" != aarch64 ] || [ -n "${AUTHENTICATOR_WITH_ARM64:-}" ] ||
  exec "$(dirname "$0")/with-arm64.sh" "$0" "${arguments[@]}"
source "$(dirname "$0")/wheel-test-common.sh"
shift 3
if [ -n "$musl" ]; then
  [[ ${musl##*/} == *-manylinux* && ${wheel##*/} == *-musllinux_* ]] || usage
  loader=$(readelf -l "$python" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]/\1/p')
  [[ $loader == */ld-musl-$machine.so.1 ]] || {
    echo "$python is not loaded by musl's $machine loader: ${loader:-it has none (linked statically)}" >&2
    exit 1
  }
  echo "program interpreter: $loader"
fi
new_venv "$python" "$venv" ${debian_root:+--without-pip}
about=$(in_venv "$venv/bin/python" -c 'import sys, sysconfig
print(sys.version, "extension suffix:", sysconfig.get_config_var("EXT_SUFFIX"), file=sys.stderr)
gil = "t" * bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
print("%d.%d" % sys.version_info[:2] + gil, sysconfig.get_path("purelib"))')
read -r version site <<<"$about"
echo "=== CPython $version on $machine${musl:+ for musl}: $python, installed from ${wheel##*/}"
requirements=(-r "$root/requirements-test.txt")
[ "$flows" = yes ] || requirements+=(-r "$root/tools/requirements-stubtest.txt")
[ -z "$part" ] || requirements+=(-r "$root/tools/release/requirements-split.txt")

# refuses WHEEL PYTHON [OPTION...]: PYTHON's pip will not install WHEEL, for
# its platform tags and for no other reason.
refuses() {
  local out
  out=$("$2" -m pip --disable-pip-version-check -q install --dry-run --no-index --no-deps "${@:3}" "$1" \
    2>&1) &&
    { echo "installs ${1##*/}, which its platform tags should refuse" >&2; return 1; }
  grep -q "is not a supported wheel on this platform" <<<"$out" ||
    { printf 'refuses %s for another reason than its platform:\n%s\n' "${1##*/}" "$out" >&2; return 1; }
  echo "refused, as it should: ${1##*/}"
}
if [ -n "$debian_root" ]; then
  # glibc of bookworm and sid is far newer than any manylinux tag below.
  "$tools" -m pip --disable-pip-version-check -q install --target "$site" --upgrade --only-binary=:all: \
    --platform=manylinux_2_{17,28,31,34,35,36,39}_"$machine" --python-version "$version" \
    --implementation cp --abi "cp${version/./}" --constraint "$("$root/tools/constraints.sh" "$@")" \
    "${requirements[@]}" "$("$root/tools/standin-wheel.sh" "$tools")" "$wheel" "$@"
elif [ -n "$musl" ]; then
  echo "=== pip's platform tags"
  printf 'the musl interpreter: '
  refuses "$musl" "$venv/bin/python"
  printf "this machine's glibc interpreter: "
  refuses "$wheel" "$tools" --target "$outside/target" --python-version "${version%t}" \
    --implementation cp --abi "cp${version/./}"
  echo "=== the test tools, from pure-Python wheels"
  wheels=$root/build/musl-wheels/cp${version/./}-$machine install_wheels_only "$wheel" "$@"
elif [ "$version" != "${version%t}" ]; then
  install_wheels_only "$wheel" "$@"
else
  pip+=(--constraint "$("$root/tools/constraints.sh" "$@")")
  "${pip[@]}" "${requirements[@]}"
  "${pip[@]}" "$("$root/tools/standin-wheel.sh" "$venv/bin/python")"
  "${pip[@]}" "$wheel" "$@"
fi

if [ "$version" != "${version%t}" ]; then
  # The import leaves the GIL off, warning of nothing.
  gil=$(in_venv "$venv/bin/python" -W error -c 'import sys, authenticator
print(sys._is_gil_enabled())' 2>&1 || true)
  [ "$gil" = False ] || { echo "import authenticator does not leave the GIL off: $gil" >&2; exit 1; }
  echo "import authenticator: the GIL stays off"
fi
stubtest=(in_venv "$venv/bin/python" -m mypy.stubtest authenticator
  --allowlist "$root/tools/stubtest-allowlist.txt")
if [ "$flows" = yes ]; then
  flows=("$root"/tests/test_{readme_example,sign_in_example,callback_token,refresh,reset_token}.py)
  run_suite "${flows[@]}"
elif [ -n "$part" ]; then
  run_suite --splits "${part#*/}" --group "${part%/*}" --splitting-algorithm least_duration \
    --durations-path "/tmp/${outside##*/}/.test_durations" "$root/tests"
  [ "${part%/*}" != "${part#*/}" ] || "${stubtest[@]}"
else
  run_suite "$root/tests"
  "${stubtest[@]}"
fi
[ "$machine" != aarch64 ] || rm -rf "$venv"
[ -z "$musl" ] || echo "musl check passed: $wheel"
