#!/usr/bin/env bash
# Formats the C++ sources with clang-format (Debian's package, installed when
# missing). With --check, only reports files that need formatting.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v clang-format >/dev/null 2>&1 || tools/system-deps.sh clang-format
files=(authenticator/*.cpp authenticator/*/*.cpp authenticator/*/*.h)
if [ "${1:-}" = "--check" ]; then
  clang-format --dry-run --Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
