#!/usr/bin/env bash
# The project's test command. For every supported interpreter found
# (tools/find-pythons.sh) it builds and repairs a wheel (tools/build-wheels.sh,
# which also checks them with auditwheel), installs it into a fresh virtual
# environment and runs the whole suite and stubtest against it from outside
# the source tree (tools/test-wheel.sh). On the first interpreter (3.10
# where there is one) it also runs:
#   - the type checkers on the typed example and the misuse file
#     (tools/check-types.sh);
#   - the suite against the oldest PyJWT release that pyproject.toml declares
#     and against the newest (tools/requirements-pyjwt-newest.txt);
#   - the source distribution: built, installed and used (tools/check-sdist.sh).
# Then the reference-leak check (tools/leak-check.sh), the sanitizer run
# (tools/sanitize.sh) and the sign-in web application's tests
# (tools/webapp-check.sh). Fails if any of them fails or if no interpreter is
# found.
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
run() {
  local name=$1
  shift
  if "$@"; then passed+=("$name"); else failed+=("$name"); fi
}

echo "=== wheels: build, repair, auditwheel show"
if ! tools/build-wheels.sh; then
  echo "suite FAILED: the wheels could not be built or repaired"
  exit 1
fi

wheel_for() {
  local tag=cp${1/./}
  local wheels=(dist/authenticator-*-"$tag"-"$tag"-*.whl)
  [ ${#wheels[@]} -eq 1 ] && [ -e "${wheels[0]}" ] && echo "${wheels[0]}"
}

while read -r version python; do
  echo
  echo "=== CPython $version: $python, installed from its wheel"
  if wheel=$(wheel_for "$version"); then
    run "$version" tools/test-wheel.sh "$python" ".venv/wheel-py$version" "$wheel"
  else
    echo "no wheel for CPython $version in dist/" >&2
    failed+=("$version")
  fi
done <<<"$found"

read -r version python <<<"$found"
if wheel=$(wheel_for "$version"); then
  echo
  echo "=== type stubs: mypy and pyright on CPython $version"
  if [[ " ${passed[*]} " == *" $version "* ]]; then
    run "types" tools/check-types.sh ".venv/wheel-py$version"
  else
    failed+=("types")
  fi

  oldest=$(sed -n 's/.*"PyJWT>=\([0-9.]*\)".*/\1/p' pyproject.toml)
  newest=$(sed -n 's/^PyJWT==\([0-9.]*\)$/\1/p' tools/requirements-pyjwt-newest.txt)
  for release in "$oldest" "$newest"; do
    echo
    echo "=== CPython $version with PyJWT $release"
    run "PyJWT-$release" tools/test-wheel.sh "$python" ".venv/wheel-py$version-pyjwt-$release" "$wheel" "PyJWT==$release"
  done
fi

echo
echo "=== source distribution: build, install, use (CPython $version)"
sdist_check() { tools/build-sdist.sh && tools/check-sdist.sh "$python"; }
run "sdist" sdist_check

# The module's own memory discipline: reference leaks on a debug interpreter,
# then memory errors and leaks under the sanitizers.
echo
echo "=== reference leaks: Debian's debug CPython"
run "leak-check" tools/leak-check.sh
echo
echo "=== AddressSanitizer + UndefinedBehaviorSanitizer: CPython 3.10"
run "sanitizers" tools/sanitize.sh
# The sign-in web application (examples/webapp), end to end in a browser.
echo
echo "=== sign-in web application in headless Chromium: CPython 3.10"
run "webapp" tools/webapp-check.sh
echo
echo "=== documentation: Sphinx, warnings as errors"
run "docs" tools/docs.sh

echo
echo "suite passed on: ${passed[*]:-none}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "suite FAILED on: ${failed[*]}"
  exit 1
fi
