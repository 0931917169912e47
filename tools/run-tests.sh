#!/usr/bin/env bash
# Builds the module for every supported interpreter found (tools/find-pythons.sh)
# and runs the whole test suite on each, then the reference-leak check
# (tools/leak-check.sh) and the sanitizer run (tools/sanitize.sh); fails if any
# of them fails or if no interpreter is found.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/system-deps.sh
found=$(tools/find-pythons.sh)
if [ -z "$found" ]; then
  echo "no supported CPython (3.10 to 3.13) found; set AUTHENTICATOR_PYTHONS" >&2
  exit 1
fi

failed=()
passed=()
while read -r version python; do
  echo
  echo "=== CPython $version: $python"
  venv=.venv/py$version
  if tools/make-venv.sh "$python" "$venv" requirements-test.txt &&
    "$venv/bin/pytest" -q -p no:cacheprovider tests; then
    passed+=("$version")
  else
    failed+=("$version")
  fi
done <<<"$found"

# The module's own memory discipline: reference leaks on a debug interpreter,
# then memory errors and leaks under the sanitizers.
echo
echo "=== reference leaks: Debian's debug CPython"
if tools/leak-check.sh; then passed+=("leak-check"); else failed+=("leak-check"); fi
echo
echo "=== AddressSanitizer + UndefinedBehaviorSanitizer: CPython 3.10"
if tools/sanitize.sh; then passed+=("sanitizers"); else failed+=("sanitizers"); fi
# The sign-in web application (examples/webapp), end to end in a browser.
echo
echo "=== sign-in web application in headless Chromium: CPython 3.10"
if tools/webapp-check.sh; then passed+=("webapp"); else failed+=("webapp"); fi
echo
echo "=== documentation: Sphinx, warnings as errors"
if tools/docs.sh; then passed+=("docs"); else failed+=("docs"); fi

echo
echo "suite passed on: ${passed[*]:-none}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "suite FAILED on: ${failed[*]}"
  exit 1
fi
