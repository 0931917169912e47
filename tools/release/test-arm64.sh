#!/usr/bin/env bash
# test-arm64.sh [--part K/N] PYTHON ROOT WHEEL | --musl PYTHON WHEEL MANYLINUX-WHEEL
# tools/test-wheel.sh on an aarch64 wheel, emulated, in .venv/arm64-NAME[-partK]: the token flows (or
# the K-th of N parts of the suite) on Debian's arm64 PYTHON in the Debian root ROOT, or with --musl
# on CPython for aarch64 on musl (tools/musl-pythons.sh --build 3.13 aarch64).
set -euo pipefail
run=("$(dirname "$0")/../test-wheel.sh" --flows)
case ${1:-}:$# in
  --musl:4) exec "${run[@]}" --musl "$4" "$2" ".venv/arm64-$(basename "$3" .whl)" "$3" ;;
  --part:5)
    exec "${run[0]}" --part "$2" --root "$4" "$3" ".venv/arm64-$(basename "$5" .whl)-part${2%/*}" "$5" ;;
  *:3) exec "${run[@]}" --root "$2" "$1" ".venv/arm64-$(basename "$3" .whl)" "$3" ;;
esac
echo "usage: test-arm64.sh [--part K/N] PYTHON ROOT WHEEL | --musl PYTHON WHEEL MANYLINUX-WHEEL" >&2
exit 2
