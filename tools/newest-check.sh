#!/usr/bin/env bash
# newest-check.sh PYTHON WHEEL
# The module's suite and the web application's test-client suite (tools/webapp-check.sh), warnings
# as errors, with WHEEL, the stand-in store and the test and web application requirements at their
# newest releases, without the lock, in a new environment of PYTHON (.venv/newest-pyX.Y). A failure
# names each release newer than the lock's (tools/newer-than-lock.py).
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: newest-check.sh PYTHON WHEEL" >&2; exit 2; }
python=$1 wheel=$2
source "$(dirname "$0")/wheel-test-common.sh"
new_venv "$python" .venv/newest-py"$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
pip+=(--upgrade --upgrade-strategy eager)
# The newest pip resolves the rest; what the environment came with is upgraded.
"${pip[@]}" pip
mapfile -t came_with < <("$venv/bin/python" -m pip list --format=freeze | sed 's/==.*//')
"${pip[@]}" "${came_with[@]}" -r "$root/requirements-test.txt" -r "$root/tests/webapp/requirements.txt" \
  "$("$root/tools/standin-wheel.sh" "$venv/bin/python")" "$wheel"
compare=("$venv/bin/python" "$root/tools/newer-than-lock.py" "$("$root/tools/constraints.sh")")
"${compare[@]}" --table

export PYTHONWARNINGS=error
failed=()
echo "=== the module's suite"
run_suite -W error --ignore "$root/tests/webapp" "$root/tests" || failed+=(tests)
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
