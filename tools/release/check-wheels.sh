#!/usr/bin/env bash
# check-wheels.sh [WHEEL...]
# Checks repaired wheels (by default every wheel of the module in dist/) with
# `tools/release/wheel_sbom.py check`: auditwheel's policy, the extension's
# exports and imports, no build path, SOURCE_DATE_EPOCH's time stamps (by
# default the last commit's), the stubs, the bill of materials. The tests of
# the release and lock tools (tools/release/tests, tools/tests) run first.
# Prints one line per wheel that passes, and every fault of one that fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
tools/release/tools-venv.sh .venv/tools tools/release/requirements-wheels.txt
status=0
.venv/tools/bin/python -m pytest -q tools/release/tests tools/tests >&2 || status=1
.venv/tools/bin/python tools/release/wheel_sbom.py check \
  --epoch "${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}" "$@" || status=1
exit "$status"
