#!/usr/bin/env bash
# Whether guessing at a user name keeps its user out (bench/webapp_lockout.py):
# builds `make demo`'s environment (.venv/demo), starts its server on a free
# port of 127.0.0.1 with a fresh instance folder and the default limits, and
# prints a table of the attacker's and the user's outcomes, for an attacker
# on 1 and on 50 loopback addresses and a user on fresh addresses or on the
# attacker's own. Not part of `make test`. Further arguments go to
# webapp_lockout.py (--seconds, --addresses, --user, --rate, --app-dir).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/system-deps.sh
python=$(tools/find-pythons.sh --first)
tools/make-venv.sh --python "$python" --venv .venv/demo --requirements examples/webapp/requirements.txt
exec .venv/demo/bin/python bench/webapp_lockout.py "$@"
