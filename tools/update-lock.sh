#!/usr/bin/env bash
# update-lock.sh [UV-OPTION...]
# Makes requirements.lock with uv pip compile (from .venv/lock): every package that the
# project's environments install, at an exact version with its files' hashes, resolved once for
# every CPython from 3.10 on (--universal), from every requirements file, the dependencies that
# pyproject.toml and userstore/standin/pyproject.toml declare, and tools/requirements-runtime.txt.
# atheris is locked for CPython 3.12 to 3.14 only, which it has wheels for. The free-threaded
# 3.13 (tools/free-threaded-pythons.sh) gets requirements-free-threaded.lock, of what its check
# installs (wheels only), at the main lock's pins except hypothesis's (no 3.13t wheel from 6.156).
# A pin that the inputs still allow is kept; UV-OPTIONs (--upgrade, say) go to uv pip compile.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/release/tools-venv.sh .venv/lock tools/requirements-uv.txt
found=$(mktemp -d)
trap 'rm -rf "$found"' EXIT
AUTHENTICATOR_FT_VERSIONS=3.13 tools/free-threaded-pythons.sh --into "$found" >/dev/null
[ -f "$found/3.13t/python" ] ||
  { echo "update-lock.sh: no free-threaded CPython 3.13 found or built" >&2; exit 1; }
compile=(.venv/lock/bin/uv pip compile --quiet --generate-hashes --custom-compile-command "make lock")
mkdir -p build/lock
sed -n '/^[A-Za-z]/s/$/ ; python_version >= "3.12" and python_version < "3.15"/p' \
  tests/fuzz/requirements.txt >build/lock/overrides.txt
"${compile[@]}" --universal --python-version 3.10 --overrides build/lock/overrides.txt \
  --output-file requirements.lock "$@" \
  pyproject.toml userstore/standin/pyproject.toml tools/requirements-runtime.txt \
  requirements-test.txt tools/requirements-stubtest.txt tools/requirements-types.txt \
  tests/leaks/requirements.txt tests/webapp/requirements.txt tests/fuzz/requirements.txt \
  bench/requirements.txt docs/requirements.txt \
  tools/release/requirements-split.txt tools/release/requirements-wheels.txt
"${compile[@]}" --python "$(cat "$found/3.13t/python")" --only-binary :all: \
  --constraints "$(tools/constraints.sh hypothesis)" \
  --output-file requirements-free-threaded.lock "$@" \
  requirements-test.txt tools/requirements-runtime.txt
for lock in requirements.lock requirements-free-threaded.lock; do
  echo "$lock: $(grep -c '^[a-z]' "$lock") pins" >&2
done
