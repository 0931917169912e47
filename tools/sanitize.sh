#!/usr/bin/env bash
# sanitize.sh [PYTEST-ARGUMENT...]
# Runs the suite (or the PYTEST-ARGUMENTs) on the module built for CPython 3.10
# with AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer
# (.venv/asan-3.10), failing on any report of any interpreter the tests start.
# The interpreter is not instrumented: the runtime is preloaded, and
# PYTHONMALLOC=malloc shows ASan every object and LeakSanitizer every block
# left at exit (the interpreter leaves none, so every leak report is a fault).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/system-deps.sh
venv=.venv/asan-3.10
build=build/asan-cp310
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
tools/make-venv.sh --python "$(AUTHENTICATOR_VERSIONS=3.10 tools/find-pythons.sh --first)" --venv "$venv" \
  --requirements requirements-test.txt --build-dir "$build" \
  --pip-option --config-settings=cmake.build-type=RelWithDebInfo \
  --pip-option --config-settings="cmake.define.AUTHENTICATOR_EXTRA_FLAGS=$flags"
libasan=$(g++ -print-file-name=libasan.so)
[ -e "$libasan" ] || { echo "AddressSanitizer's runtime (libasan) not found for g++" >&2; exit 1; }

# A process that finds a fault leaves its report here (UBSan its summary; its
# details go to standard error, which pytest leaves uncaptured).
reports=$PWD/$build/reports
rm -rf "$reports"
mkdir -p "$reports"
asan=detect_leaks=1:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
status=0
env LD_PRELOAD="$libasan" PYTHONMALLOC=malloc \
  ASAN_OPTIONS="$asan:check_initialization_order=1:log_path=$reports/asan" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:print_summary=1:log_path=$reports/ubsan" \
  "$venv/bin/python" -m pytest --capture=sys "${@:-tests}" || status=$?

shopt -s nullglob
logs=("$reports"/*)
echo "sanitizer reports: ${#logs[@]}"
[ ${#logs[@]} -eq 0 ] || { tail -v -n +1 "${logs[@]}"; exit 1; }
exit "$status"
