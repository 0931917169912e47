#!/usr/bin/env bash
# The sign-in web application's tests (tests/webapp): its host duties through
# Flask's test client, and `make demo`'s server (gunicorn, several workers)
# end to end in headless Chromium driven by Playwright, each on SQLite and on
# PostgreSQL. Builds the module for CPython 3.10 into a virtual environment of
# its own (.venv/webapp) with the application's packages
# (examples/webapp/requirements.txt), pytest, aiosmtpd, Playwright and
# cryptography (a throw-away certificate authority, whose certificate serves
# gunicorn's own HTTPS and nginx's).
#
# The browser is Debian's chromium, found on PATH; Playwright never downloads
# one. The database server is Debian's postgresql, which the tests start on
# a port of their own and stop (the package's own cluster is left alone).
# The production deployment's tests put Debian's nginx in front, which they
# start from a folder of its own on free ports of 127.0.0.1. Chromium trusts
# the throw-away authority through an NSS database made with certutil
# (libnss3-tools).
# Where any is missing, this installs it with apt-get when run as root,
# and otherwise says what to install and those tests are skipped.
#
# With --venv DIR the tests run in that environment instead, which must hold
# the module, the stand-in store and those packages (tools/newest-check.sh
# runs them so on the newest releases). Further arguments go to pytest.
# AUTHENTICATOR_UPDATE_SCREENSHOT=1 also rewrites docs/images/sign-in.png,
# the README's picture of the sign-in page.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=""
if [ "${1:-}" = --venv ]; then
  venv=${2:?--venv needs a folder}
  shift 2
fi

tools/system-deps.sh

if [ "$(id -u)" -eq 0 ]; then
  tools/system-deps.sh postgresql
  # Installed here, so a missing server is a failure, not a skip.
  export AUTHENTICATOR_WEBAPP_REQUIRE_POSTGRESQL=1
elif ! ls /usr/lib/postgresql/*/bin/pg_ctl >/dev/null 2>&1; then
  echo "Debian's postgresql is not installed: run 'apt-get install postgresql' as root;" \
    "the PostgreSQL runs are skipped" >&2
fi

if [ "$(id -u)" -eq 0 ]; then
  tools/system-deps.sh nginx libnss3-tools
elif ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ] || ! command -v certutil >/dev/null 2>&1; then
  echo "Debian's nginx or libnss3-tools is not installed: run 'apt-get install nginx libnss3-tools' as root;" \
    "the proxy tests are skipped" >&2
fi

if ! command -v chromium >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then
    # The fonts give the pages' text (and the screenshots) a known face.
    tools/system-deps.sh chromium fonts-liberation
  else
    echo "Debian's chromium is not installed: run 'apt-get install chromium fonts-liberation' as root;" \
      "the browser test is skipped" >&2
  fi
fi

export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
if [ -z "$venv" ]; then
  venv=.venv/webapp
  tools/make-venv.sh --python "$(AUTHENTICATOR_VERSIONS=3.10 tools/find-pythons.sh --first)" \
    --venv "$venv" --requirements tests/webapp/requirements.txt
fi
exec "$venv/bin/python" -m pytest -rs tests/webapp "$@"
