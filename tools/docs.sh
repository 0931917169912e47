#!/usr/bin/env bash
# Builds the HTML documentation (docs/) into build/docs with Sphinx, warnings
# as errors. The API reference is made by autodoc from the installed module, so
# the build runs in its own virtual environment .venv/docs, on CPython 3.10
# where there is one, with the module, the stand-in user store and
# docs/requirements.txt. Further arguments go to sphinx-build.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/system-deps.sh
# The first interpreter found: 3.10 where there is one.
python=$(tools/find-pythons.sh --first)
tools/make-venv.sh --python "$python" --venv .venv/docs --requirements docs/requirements.txt

# A fresh build each time: Sphinx repeats no warning for a page it does not
# read again, so an incremental build could pass over one.
rm -rf build/docs
exec .venv/docs/bin/sphinx-build -W --keep-going -b html docs build/docs "$@"
