#!/usr/bin/env bash
# Builds the source distribution of the module into dist/, with the build
# frontend of the tools environment (tools/requirements-wheels.txt).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/tools-venv.sh .venv/tools tools/requirements-wheels.txt
mkdir -p dist
rm -f dist/signin_authenticator-*.tar.gz
.venv/tools/bin/python -m build --sdist --outdir dist . >/dev/null
ls dist/signin_authenticator-*.tar.gz
