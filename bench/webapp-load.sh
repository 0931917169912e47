#!/usr/bin/env bash
# The sign-in web application under load (bench/webapp_load.py): builds
# `make demo`'s environment (.venv/demo), starts its server on a free port of
# 127.0.0.1 with a fresh instance folder, drives the sign-in and reset flows
# with 8, 32 and 64 clients and prints the table. Not part of `make test`.
# Further arguments go to webapp_load.py (--clients, --seconds, --workers,
# --rounds, --database-url, --proxy, --addresses, --flows, --default-limits);
# --proxy puts Debian's nginx in front (installed here when run as root).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/system-deps.sh
case " $* " in *" --proxy "*) tools/system-deps.sh nginx openssl ;; esac
python=$(tools/find-pythons.sh --first)
tools/make-venv.sh --python "$python" --venv .venv/demo --requirements examples/webapp/requirements.txt
exec .venv/demo/bin/python bench/webapp_load.py "$@"
