#!/usr/bin/env bash
# Memory-error check: builds the module with AddressSanitizer (with its leak
# detector) and UndefinedBehaviorSanitizer for CPython 3.10, in a virtual
# environment of its own (.venv/asan-3.10, build directory build/asan-cp310),
# and runs the whole test suite under them. Fails on any sanitizer report,
# whether in the test process or in an interpreter that a test starts.
#
# The interpreter is not instrumented: the sanitizer runtime is preloaded,
# and PYTHONMALLOC=malloc sends the interpreter's own allocations through
# malloc, so that ASan sees the memory of every object and LeakSanitizer
# every allocation left unreachable at exit. The interpreter itself leaves
# nothing unreachable by then, so no suppressions are needed and every leak
# report is a fault. The stack of a leaked object ends inside the
# interpreter, which is built without frame pointers; tools/leak-check.sh
# names the operation and path that leak it.
#
# Further arguments go to pytest (default: the whole suite, tests/).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

tools/system-deps.sh
python=$(AUTHENTICATOR_VERSIONS=3.10 tools/find-pythons.sh --first)

venv=.venv/asan-3.10
build=build/asan-cp310
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
tools/make-venv.sh --python "$python" --venv "$venv" --requirements requirements-test.txt \
  --build-dir "$build" \
  --pip-option --config-settings=cmake.build-type=RelWithDebInfo \
  --pip-option --config-settings="cmake.define.AUTHENTICATOR_EXTRA_FLAGS=$flags"

libasan=$(g++ -print-file-name=libasan.so)
if [ ! -e "$libasan" ]; then
  echo "AddressSanitizer's runtime (libasan) not found for g++" >&2
  exit 1
fi
# Every process that finds a fault leaves a file here: ASan and LSan their
# whole report, UBSan its summary line (its details go to standard error;
# pytest leaves that uncaptured below, so they show for the test process).
reports=$root/$build/reports
rm -rf "$reports"
mkdir -p "$reports"

status=0
env LD_PRELOAD="$libasan" PYTHONMALLOC=malloc \
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$reports/asan" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:print_summary=1:log_path=$reports/ubsan" \
  "$venv/bin/python" -m pytest --capture=sys "${@:-tests}" || status=$?

shopt -s nullglob
logs=("$reports"/*)
echo
echo "sanitizer reports: ${#logs[@]}"
if [ ${#logs[@]} -gt 0 ]; then
  for log in "${logs[@]}"; do
    echo "=== $log"
    cat "$log"
  done
  exit 1
fi
exit "$status"
