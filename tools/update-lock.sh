#!/usr/bin/env bash
# update-lock.sh [UV-OPTION...]
# Makes the lock, requirements.lock: the exact version, with the hashes of its
# files, of every package that the project's environments install, resolved
# once for every CPython from 3.10 on (uv pip compile --universal: where
# versions differ between interpreters, a pin per environment marker). Its
# inputs are every requirements file of the project, the dependencies that
# pyproject.toml declares for the module and for the stand-in user store, and
# tools/requirements-runtime.txt, which pins the module's PyJWT. uv runs from
# a tools environment of its own (.venv/lock, tools/requirements-uv.txt).
#
# The free-threaded interpreters cannot tell by a marker: they have a lock of
# their own, requirements-free-threaded.lock, of what the free-threaded check
# installs (requirements-test.txt and PyJWT, wheels only), resolved on the
# free-threaded 3.13 that tools/free-threaded-pythons.sh finds or builds. Its
# pins are those of requirements.lock, except for hypothesis: its releases
# from 6.156 on are compiled for each interpreter, and have no wheel for
# 3.13t.
#
# A pin that its inputs still allow is kept: uv starts from the lock there
# is. UV-OPTIONs go to uv pip compile, for example --upgrade (everything to
# its newest release) or --upgrade-package flask.
#
# atheris (tests/fuzz/requirements.txt) has wheels for CPython 3.12 to 3.14
# only, so it is locked for those: the fuzz check runs on one of them.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/release/tools-venv.sh .venv/lock tools/requirements-uv.txt
free_threaded=$(AUTHENTICATOR_FT_VERSIONS=3.13 tools/free-threaded-pythons.sh | sed -n 's/^3\.13t //p')
[ -n "$free_threaded" ] || { echo "update-lock.sh: no free-threaded CPython 3.13 found or built" >&2; exit 1; }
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
"${compile[@]}" --python "$free_threaded" --only-binary :all: \
  --constraints "$(tools/constraints.sh hypothesis)" \
  --output-file requirements-free-threaded.lock "$@" \
  requirements-test.txt tools/requirements-runtime.txt
for lock in requirements.lock requirements-free-threaded.lock; do
  echo "$lock: $(grep -c '^[a-z]' "$lock") pins" >&2
done
