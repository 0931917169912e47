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
#
# With --musl, the musllinux cp313 wheel instead, with the same tests as the
# manylinux ones other than cp314's, on CPython 3.13 for aarch64 on musl
# (tools/musl-pythons.sh --build 3.13 aarch64, cross-compiled once into the
# project's cache), whose pip also has to refuse the manylinux cp313 wheel
# (tools/release/test-musl-wheel-arm64.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
musl=no
if [ "${1:-}" = --musl ]; then
  musl=yes
  shift
fi
part=()
if [ "${1:-}" = --part ]; then
  part=(--part "${2:?--part needs K/N}")
  shift 2
fi
only=" $* "

flows=(test_readme_example.py test_sign_in_example.py test_callback_token.py test_refresh.py
  test_reset_token.py)

if [ "$musl" = yes ]; then
  if [ "${AUTHENTICATOR_ARM64:-}" = no ]; then
    echo "skipped the aarch64 musllinux wheel: AUTHENTICATOR_ARM64=no" >&2
    exit 0
  fi
  version=3.13 tag=cp313
  shopt -s nullglob
  musl_wheels=(dist/signin_authenticator-*-"$tag-$tag"-musllinux_*_aarch64.whl)
  glibc_wheels=(dist/signin_authenticator-*-"$tag-$tag"-manylinux*_aarch64.whl)
  shopt -u nullglob
  if [ ${#musl_wheels[@]} -ne 1 ] || [ ${#glibc_wheels[@]} -ne 1 ]; then
    echo "no musllinux and manylinux aarch64 $tag wheels in dist/ (make wheels)" >&2
    exit 1
  fi
  python=$(tools/musl-pythons.sh --build "$version" aarch64)
  echo "=== aarch64 CPython $version on musl (emulated): $python, installed from ${musl_wheels[0]##*/}"
  venv=.venv/musl-arm64-py$version
  tools/with-arm64.sh tools/release/test-musl-wheel-arm64.sh "$python" "$venv" "${musl_wheels[0]}" \
    "${glibc_wheels[0]}" "${flows[@]}"
  rm -rf "$venv"
  echo "aarch64 on musl passed on: $version"
  exit 0
fi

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
