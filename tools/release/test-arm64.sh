#!/usr/bin/env bash
# Tests the aarch64 wheels in dist/ (make wheels) on their interpreters,
# Debian's arm64 builds (tools/release/arm64-pythons.sh), under emulation
# (tools/with-arm64.sh), each installed into a fresh environment
# (tools/release/test-wheel-arm64.sh):
#   - against the cp314 wheel, the whole suite and stubtest;
#   - against every other one, the README's example, the printed
#     walk-through and the sign-in, refresh and password reset tests.
# Emulated, the suite takes about ten times as long as natively. Each
# environment is removed once its wheel passes.
# Prints which wheels passed and fails if any of them fails. With VERSIONs
# (test-arm64.sh 3.14 3.15), only the wheels of those interpreters; the
# runs of several of these at once share the emulator. With --part K/N
# first, only the K-th of N parts of the cp314 wheel's whole suite
# (tools/release/test-wheel-arm64.sh --part), so that N runs side by side test it.
set -euo pipefail
cd "$(dirname "$0")/../.."
part=()
if [ "${1:-}" = --part ]; then
  part=(--part "${2:?--part needs K/N}")
  shift 2
fi
only=" $* "

flows=(test_readme_example.py test_sign_in_example.py test_callback_token.py test_refresh.py
  test_reset_token.py)

found=$(tools/release/arm64-pythons.sh)
[ -n "$found" ] || exit 0

failed=()
passed=()
while read -r version python debian_root; do
  [ "$only" = "  " ] || [[ "$only" == *" $version "* ]] || continue
  tag=cp${version/./}
  wheels=(dist/signin_authenticator-*-"$tag"-"$tag"-manylinux*_aarch64.whl)
  if [ ! -e "${wheels[0]}" ]; then
    echo "no aarch64 wheel for CPython $version in dist/ (make wheels)" >&2
    failed+=("aarch64-$version")
    continue
  fi
  echo
  echo "=== aarch64 CPython $version (emulated), installed from ${wheels[0]##*/}"
  tests=()
  venv=.venv/arm64-py$version
  if [ "$version" != 3.14 ]; then
    tests=("${flows[@]}")
  elif [ ${#part[@]} -gt 0 ]; then
    tests=("${part[@]}")
    venv=$venv-part${part[1]%/*}
  fi
  if tools/with-arm64.sh tools/release/test-wheel-arm64.sh "$debian_root" "$python" \
    "$venv" "${wheels[0]}" "${tests[@]}"; then
    passed+=("aarch64-$version")
    # Made afresh at every run: only a failed one is kept, to look into.
    rm -rf "$venv"
  else
    failed+=("aarch64-$version")
  fi
done <<<"$found"
for version in $only; do
  [[ " ${passed[*]} ${failed[*]} " == *" aarch64-$version "* ]] || {
    echo "no aarch64 CPython $version (tools/release/arm64-pythons.sh)" >&2
    failed+=("aarch64-$version")
  }
done
echo
echo "aarch64 passed on: ${passed[*]:-none}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "aarch64 FAILED on: ${failed[*]}"
  exit 1
fi
