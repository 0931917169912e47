#!/usr/bin/env bash
# musl-check.sh PYTHON MUSLLINUX-WHEEL MANYLINUX-WHEEL: tools/test-wheel.sh --musl in .venv/musl-NAME.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: musl-check.sh PYTHON MUSLLINUX-WHEEL MANYLINUX-WHEEL" >&2; exit 2; }
exec "$(dirname "$0")/test-wheel.sh" --musl "$3" "$1" ".venv/musl-$(basename "$2" .whl)" "$2"
