#!/usr/bin/env bash
# newest-check.sh PYTHON WHEEL
# The suites on the newest release of every package, with warnings as
# errors, to learn before the lock moves on what its next versions break. In
# a new virtual environment (.venv/newest-pyX.Y, removed first) for PYTHON,
# without the lock, pip resolves afresh and upgrades to their newest releases
# the module's wheel WHEEL with its PyJWT, the stand-in user store with its
# bcrypt, the web application's packages (Flask, Flask-Login, Flask-WTF,
# SQLAlchemy, gunicorn, psycopg) and the test tools (requirements-test.txt,
# tests/webapp/requirements.txt). It prints the versions it got beside the
# lock's pins, then runs, with PYTHONWARNINGS=error (for the suites'
# interpreters and every one they start) and pytest's -W error:
#   - the module's suite (tests/, with the README's example, but for
#     tests/webapp), from a folder outside the project, as tools/test-wheel.sh
#     runs it;
#   - the web application's suite through Flask's test client (tests/webapp,
#     with the README's view, but for the tests of real servers, browsers and
#     nginx, which the webapp step runs), by tools/webapp-check.sh in this
#     environment, with the system's packages that it sets up.
# When either fails, the message names each installed release that is newer
# than the lock's pin (tools/newer-than-lock.py).
set -euo pipefail
python=$1
venv=.venv/newest-py$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
wheel=$2
source "$(dirname "$0")/wheel-test-common.sh"

"$python" -m venv "$venv"
pip=("$venv/bin/python" -m pip --disable-pip-version-check -q install --upgrade --upgrade-strategy eager)
# The newest pip resolves the rest; what the new environment came with is
# upgraded too.
"${pip[@]}" pip
mapfile -t came_with < <("$venv/bin/python" -m pip list --format=freeze | sed 's/==.*//')
"${pip[@]}" "${came_with[@]}" -r "$root/requirements-test.txt" -r "$root/tests/webapp/requirements.txt" \
  "$("$root/tools/standin-wheel.sh" "$venv/bin/python")" "$wheel"
compare=("$venv/bin/python" "$root/tools/newer-than-lock.py" "$("$root/tools/constraints.sh")")
"${compare[@]}" --table

export PYTHONWARNINGS=error
outside=$(mktemp -d)
trap 'rm -rf "$outside"' EXIT
failed=()
echo
echo "=== the module's suite"
(cd "$outside" && show_module && run_suite -W error --ignore "$root/tests/webapp" "$root/tests") || failed+=(tests)
echo
echo "=== the web application's suite"
servers=(test_browser.py test_production.py test_proxy.py)
"$root/tools/webapp-check.sh" --venv "$venv" -W error "${servers[@]/#/--ignore=$root/tests/webapp/}" ||
  failed+=(tests/webapp)

echo
if [ ${#failed[@]} -gt 0 ]; then
  echo "newest check FAILED on the newest releases: ${failed[*]}"
  "${compare[@]}"
  exit 1
fi
echo "newest check passed"
