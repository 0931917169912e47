#!/usr/bin/env bash
# The project's test command. For every supported interpreter found
# (tools/find-pythons.sh; 3.14 and 3.15 may run in a Debian root, which
# tools/in-root.sh enters) it builds and repairs a wheel (tools/build-wheels.sh,
# which also checks them with auditwheel), and then on each interpreter:
#   - installs its wheel into a fresh virtual environment and runs the whole
#     suite and stubtest against it from outside the source tree
#     (tools/test-wheel.sh);
#   - runs the type checkers on the typed example, the README's example and
#     the misuse file (tools/check-types.sh);
#   - builds the module from the source distribution, installs and uses it
#     (tools/check-sdist.sh).
# On the first interpreter (3.10 where there is one) it runs the suite
# against the oldest PyJWT release that pyproject.toml declares and against
# the newest (tools/requirements-pyjwt-newest.txt). Then the reference-leak
# check (tools/leak-check.sh, on Debian's debug CPython and on the debug 3.15
# of the root), the sanitizer run (tools/sanitize.sh), the sign-in web
# application's tests (tools/webapp-check.sh) and the documentation. Fails if
# any of them fails or if no interpreter is found.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/system-deps.sh
found=$(tools/find-pythons.sh --any)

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

# The wheel of this machine's processor; the aarch64 ones are tested under
# emulation (tools/test-arm64.sh).
wheel_for() {
  local tag=cp${1/./}
  local wheels=(dist/signin_authenticator-*-"$tag"-"$tag"-*_"$(uname -m)".whl)
  [ ${#wheels[@]} -eq 1 ] && [ -e "${wheels[0]}" ] && echo "${wheels[0]}"
}

echo
echo "=== source distribution: build"
sdist_built=yes
make -s sdist || sdist_built=no

while read -r version python debian_root; do
  where=${debian_root:+ in the Debian root $debian_root}
  at=(tools/in-root.sh "$debian_root")
  echo
  echo "=== CPython $version: $python$where, installed from its wheel"
  if wheel=$(wheel_for "$version"); then
    run "$version" "${at[@]}" tools/test-wheel.sh "$python" ".venv/wheel-py$version" "$wheel"
  else
    echo "no wheel for CPython $version in dist/" >&2
    failed+=("$version")
  fi
  echo
  echo "=== type stubs: mypy and pyright on CPython $version"
  if [[ " ${passed[*]} " == *" $version "* ]]; then
    run "types-$version" "${at[@]}" tools/check-types.sh ".venv/wheel-py$version"
  else
    failed+=("types-$version")
  fi
  echo
  echo "=== source distribution: install, use (CPython $version)"
  if [ "$sdist_built" = yes ]; then
    run "sdist-$version" "${at[@]}" tools/check-sdist.sh "$python" ".venv/sdist-py$version"
  else
    failed+=("sdist-$version")
  fi
done <<<"$found"

read -r version python debian_root <<<"$found"
if wheel=$(wheel_for "$version"); then
  oldest=$(sed -n 's/.*"PyJWT>=\([0-9.]*\)".*/\1/p' pyproject.toml)
  newest=$(sed -n 's/^PyJWT==\([0-9.]*\)$/\1/p' tools/requirements-pyjwt-newest.txt)
  for release in "$oldest" "$newest"; do
    echo
    echo "=== CPython $version with PyJWT $release"
    run "PyJWT-$release" tools/in-root.sh "$debian_root" tools/test-wheel.sh "$python" \
      ".venv/wheel-py$version-pyjwt-$release" "$wheel" "PyJWT==$release"
  done
fi

# The aarch64 wheels, under emulation: the whole suite on the cp314 one, the
# README's example and the sign-in and reset flows on the others.
echo
echo "=== aarch64 wheels, emulated"
run "aarch64" tools/test-arm64.sh

# The module's own memory discipline: reference leaks on a debug interpreter,
# then memory errors and leaks under the sanitizers.
echo
echo "=== reference leaks: Debian's debug CPython"
run "leak-check" tools/leak-check.sh
# And on the newest debug interpreter, where a Debian root holds it.
newest_root=$(sed -n 's/^3\.15 [^ ]* \(.*\)$/\1/p' <<<"$found")
if [ -n "$newest_root" ]; then
  echo
  echo "=== reference leaks: Debian's debug CPython 3.15 in $newest_root"
  run "leak-check-3.15" tools/in-root.sh "$newest_root" tools/leak-check.sh --python python3.15-dbg
fi
echo
echo "=== AddressSanitizer + UndefinedBehaviorSanitizer: CPython 3.10"
run "sanitizers" tools/sanitize.sh
# The sign-in web application (examples/webapp), end to end in a browser.
echo
echo "=== sign-in web application in headless Chromium: CPython 3.10"
run "webapp" tools/webapp-check.sh
echo
echo "=== documentation: Sphinx, warnings as errors"
run "docs" make -s docs

echo
echo "suite passed on: ${passed[*]:-none}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "suite FAILED on: ${failed[*]}"
  exit 1
fi
