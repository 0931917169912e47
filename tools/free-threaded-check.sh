#!/usr/bin/env bash
# free-threaded-check.sh --wheel PYTHON WHEEL [PYTEST-ARGUMENT...]
#                        --tsan TSAN-PYTHON PLAIN-PYTHON
#                        --setup PYTHON
# --wheel installs WHEEL in a new environment of the free-threaded PYTHON
# (.venv/ft-pyX.Yt), checks that the import leaves the GIL off and warns of
# nothing, and runs the suite from outside the project; --setup makes it with
# the module built from the source tree instead (for bench/scaling.sh).
# --tsan runs the stress tests on TSAN-PYTHON, the 3.13t built with
# ThreadSanitizer, with the module built with -fsanitize=thread by the plain
# 3.13t's pip (pip would run many times slower instrumented), and fails on any
# report with a frame in the module; tools/tsan-suppressions.txt holds the
# interpreter's known races, its other reports are counted and shown.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() { sed -n '2,4p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
mode=${1:-} wheel="" venv=""
case $mode in
  --wheel) [ $# -ge 3 ] || usage; python=$2 wheel=$3; shift 3 ;;
  --setup) [ $# -eq 2 ] || usage; python=$2 ;;
  --tsan) [ $# -eq 3 ] || usage; python=$2 installer=$3 venv=.venv/ft-tsan ;;
  *) usage ;;
esac
venv=${venv:-.venv/ft-py$("$python" -c 'import sys; print("%d.%dt" % sys.version_info[:2])')}
source tools/wheel-test-common.sh
unset PYTHON_GIL
tools/system-deps.sh cmake

# install MODULE...: with pip (set below), the test tools and PyJWT from wheels
# only, at the versions of requirements-free-threaded.lock, the stand-in
# store, and the module (pip's arguments MODULE...).
install() {
  "${pip[@]}" --only-binary :all: -r requirements-test.txt "$pyjwt_floor" \
    --constraint "$(tools/constraints.sh --lock requirements-free-threaded.lock)"
  "${pip[@]}" --no-deps "$(tools/standin-wheel.sh "${pip[0]}")"
  pure_bcrypt
  "${pip[@]}" --no-deps "$@"
}

if [ "$mode" != --tsan ]; then
  echo "=== CPython ${venv##*ft-py}: $python"
  "$python" -m venv "$venv"
  pip=("$venv/bin/python" -m pip --disable-pip-version-check -q install)
  if [ "$mode" = --setup ]; then
    install --config-settings="build-dir=$root/build/${venv##*/}" "$root"
    exit 0
  fi
  install "$wheel"
  outside=$(mktemp -d)
  trap 'rm -rf "$outside"' EXIT
  cd "$outside"
  show_module
  gil_stays_off
  run_suite "$root/tests" "$@"
  exit 0
fi

echo "=== ThreadSanitizer: $python"
build=build/cp313t-tsan
reports=$root/$build/reports
[ -x .venv/ft-tsan-installer/bin/python ] || "$installer" -m venv .venv/ft-tsan-installer
pip=("$root/.venv/ft-tsan-installer/bin/python" -m pip --disable-pip-version-check -q install
  --prefix "$venv")
# Installing runs only the interpreter's own code, whose reports are not wanted.
export TSAN_OPTIONS=report_bugs=0
"$python" -m venv --without-pip "$venv"
install --config-settings=cmake.build-type=RelWithDebInfo --config-settings="build-dir=$root/$build" \
  --config-settings="cmake.define.AUTHENTICATOR_EXTRA_FLAGS=-fsanitize=thread -fno-omit-frame-pointer" "$root"
rm -rf "$reports"
mkdir -p "$reports"
TSAN_OPTIONS=suppressions=$root/tools/tsan-suppressions.txt:log_path=$reports/tsan
TSAN_OPTIONS+=:halt_on_error=0:second_deadlock_stack=1:history_size=4
status=0
"$venv/bin/python" -m pytest tests/test_free_threading.py || status=$?

# A report runs from its "WARNING: ThreadSanitizer" line to its "SUMMARY"
# line; one with a frame in the module's shared object is the module's.
shopt -s nullglob
logs=("$reports"/tsan*)
read -r mine others < <(awk '
  /^WARNING: ThreadSanitizer/ { block = ""; inside = 1 }
  inside { block = block $0 "\n" }
  inside && /^SUMMARY: ThreadSanitizer/ {
    inside = 0
    if (block ~ /authenticator\.cpython/) { mine++; printf "%s", block > "/dev/stderr" } else others++
  }
  END { print mine + 0, others + 0 }' "${logs[@]}" /dev/null)
echo "ThreadSanitizer reports in the module's code: $mine"
if [ "$others" -gt 0 ]; then
  echo "ThreadSanitizer reports in the interpreter's code only (not suppressed): $others, in $reports:"
  grep -h '^SUMMARY: ThreadSanitizer' "${logs[@]}" | sort | uniq -c | sort -rn | head -n 20
fi
if [ "$status" -ne 0 ] || [ "$mine" -gt 0 ]; then
  echo "ThreadSanitizer check FAILED: the stress tests' exit status $status, $mine module reports" >&2
  exit 1
fi
