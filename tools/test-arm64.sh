#!/usr/bin/env bash
# Tests the aarch64 wheels in dist/ (make wheels) on their interpreters,
# Debian's arm64 builds (tools/arm64-pythons.sh), under emulation
# (tools/with-arm64.sh), each installed into a fresh environment
# (tools/test-wheel-arm64.sh):
#   - against the cp314 wheel, the whole suite and stubtest;
#   - against every other one, the README's example, the printed
#     walk-through and the sign-in, refresh and password reset tests.
# Emulated, the suite takes about ten times as long as natively.
# Prints which wheels passed and fails if any of them fails.
set -euo pipefail
cd "$(dirname "$0")/.."

flows=(test_readme_example.py test_sign_in_example.py test_callback_token.py test_refresh.py
  test_reset_token.py)

found=$(tools/arm64-pythons.sh)
[ -n "$found" ] || exit 0

failed=()
passed=()
while read -r version python debian_root; do
  tag=cp${version/./}
  wheels=(dist/signin_authenticator-*-"$tag"-"$tag"-*_aarch64.whl)
  if [ ! -e "${wheels[0]}" ]; then
    echo "no aarch64 wheel for CPython $version in dist/ (make wheels)" >&2
    failed+=("aarch64-$version")
    continue
  fi
  echo
  echo "=== aarch64 CPython $version (emulated), installed from ${wheels[0]##*/}"
  tests=()
  [ "$version" = 3.14 ] || tests=("${flows[@]}")
  if tools/with-arm64.sh tools/test-wheel-arm64.sh "$debian_root" "$python" \
    ".venv/arm64-py$version" "${wheels[0]}" "${tests[@]}"; then
    passed+=("aarch64-$version")
  else
    failed+=("aarch64-$version")
  fi
done <<<"$found"
echo
echo "aarch64 passed on: ${passed[*]:-none}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "aarch64 FAILED on: ${failed[*]}"
  exit 1
fi
