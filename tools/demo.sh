#!/usr/bin/env bash
# Builds the module into its own virtual environment (.venv/demo), with the
# stand-in user store and the web application's packages, and serves the
# sign-in web application (examples/webapp/sign_in_app.py) under gunicorn with
# several worker processes on 127.0.0.1 until Ctrl-C. Users, mail and rate
# limits live in a SQLite database in examples/webapp/instance/ (made at the
# first start, with the secrets). The settings are environment variables,
# described at the top of that file (AUTHENTICATOR_DEMO_PORT,
# AUTHENTICATOR_DEMO_DATABASE_URL, ...).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/system-deps.sh
# The first interpreter found: 3.10 where there is one.
python=$(tools/find-pythons.sh --first)
echo "building with $python" >&2
tools/make-venv.sh --python "$python" --venv .venv/demo --requirements examples/webapp/requirements.txt
exec .venv/demo/bin/python examples/webapp/sign_in_app.py
