#!/usr/bin/env bash
# free-threaded-check.sh --wheel PYTHON WHEEL | --setup PYTHON | --tsan TSAN-PYTHON PLAIN-PYTHON
# --wheel: tools/test-wheel.sh on the free-threaded PYTHON, in .venv/ft-pyX.Yt; --setup makes that
# environment with the module built from the source tree (for bench/scaling.sh). --tsan runs the
# stress tests on TSAN-PYTHON, the 3.13t built with ThreadSanitizer, with the module built with
# -fsanitize=thread by the plain 3.13t's pip (instrumented, pip would run many times slower), and
# fails on any report with a frame in the module; tools/tsan-suppressions.txt holds the
# interpreter's known races, its other reports are counted and shown.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() { sed -n '2s/^# /usage: /p' "$0" >&2; exit 2; }
mode=${1:-}
case $mode in
  --wheel | --tsan) [ $# -eq 3 ] || usage ;;
  --setup) [ $# -eq 2 ] || usage ;;
  *) usage ;;
esac
python=$2
[ "$mode" = --tsan ] || version=$("$python" -c 'import sys; print("%d.%dt" % sys.version_info[:2])')
[ "$mode" != --wheel ] || exec tools/test-wheel.sh "$python" ".venv/ft-py$version" "$3"
source tools/wheel-test-common.sh
tools/system-deps.sh cmake
requirements=(-r requirements-test.txt)
if [ "$mode" = --setup ]; then
  echo "=== CPython $version: $python"
  new_venv "$python" ".venv/ft-py$version"
  install_wheels_only --config-settings="build-dir=$root/build/ft-py$version" "$root"
  exit 0
fi

echo "=== ThreadSanitizer: $python"
build=$root/build/cp313t-tsan
reports=$build/reports
[ -x .venv/ft-tsan-installer/bin/python ] || "$3" -m venv .venv/ft-tsan-installer
# Installing runs only the interpreter's own code, whose reports are not wanted.
export TSAN_OPTIONS=report_bugs=0
new_venv "$python" .venv/ft-tsan --without-pip
pip=("$root/.venv/ft-tsan-installer/bin/python" -m pip --disable-pip-version-check -q install
  --prefix "$venv")
install_wheels_only --config-settings=cmake.build-type=RelWithDebInfo --config-settings="build-dir=$build" \
  --config-settings="cmake.define.AUTHENTICATOR_EXTRA_FLAGS=-fsanitize=thread -fno-omit-frame-pointer" \
  "$root"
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
