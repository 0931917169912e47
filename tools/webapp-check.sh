#!/usr/bin/env bash
# webapp-check.sh [--venv DIR] [PYTEST-ARGUMENT...]
# The sign-in web application's tests (tests/webapp): through Flask's test
# client, and `make demo`'s server end to end in headless Chromium (Playwright)
# on SQLite and PostgreSQL, also behind nginx. They run in .venv/webapp (the
# module built for CPython 3.10, tests/webapp/requirements.txt), or in DIR,
# which holds the module, the stand-in store and those packages. Run as root,
# it installs Debian's chromium, postgresql, nginx and libnss3-tools; elsewhere
# the tests that need a missing one are skipped, saying what to install.
# AUTHENTICATOR_UPDATE_SCREENSHOT=1 also rewrites docs/images/sign-in.png.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=""
if [ "${1:-}" = --venv ]; then
  venv=${2:?--venv needs a folder}
  shift 2
fi

tools/system-deps.sh
if [ "$(id -u)" -eq 0 ]; then
  # The fonts give the pages' text (and the screenshots) a known face.
  tools/system-deps.sh postgresql nginx libnss3-tools chromium fonts-liberation
  # Installed here, so a missing server is a failure, not a skip.
  export AUTHENTICATOR_WEBAPP_REQUIRE_POSTGRESQL=1
fi

export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
if [ -z "$venv" ]; then
  venv=.venv/webapp
  tools/make-venv.sh --python "$(AUTHENTICATOR_VERSIONS=3.10 tools/find-pythons.sh --first)" \
    --venv "$venv" --requirements tests/webapp/requirements.txt
fi
exec "$venv/bin/python" -m pytest -rs tests/webapp "$@"
