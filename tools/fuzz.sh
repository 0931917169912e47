#!/usr/bin/env bash
# fuzz.sh [--python PYTHON] [build | run | replay | seeds | merge] [TARGET...]
# Fuzzes the module against its twin with atheris (tests/fuzz/), every target or those named, on
# PYTHON: a CPython 3.11 to 3.14 (atheris's wheels), by default the newest found here.
#   build   builds the module with clang, libFuzzer's coverage, ASan and UBSan in .venv/fuzz-pyX.Y
#   run     (the default) runs each target for $FUZZ_SECONDS (600), $FUZZ_JOBS (the cores) at a
#           time, from the corpus, and prints the executions, exec/s, edges and findings, then
#           llvm-cov's line coverage (FUZZ_LINE_COVERAGE=0 leaves it out); fails on any finding
#   replay  runs every input of the corpus once; fails on any finding
#   seeds   writes the corpus's seeds, one per case of the suite's tables
#   merge   makes tests/fuzz/corpus/TARGET/ afresh: the seeds, the past findings (findings.txt),
#           and of the corpus and the last run's the inputs that add coverage
# run, replay and merge first check the seeds. A finding is left in build/fuzz/TARGET/crashes/;
# it belongs in the corpus, named by its SHA-1, with a line in findings.txt, and in a test.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
python=""
if [ "${1:-}" = --python ]; then
  python=${2:?--python needs an interpreter}
  shift 2
fi
command=${1:-run}
[[ $command =~ ^(build|run|replay|seeds|merge)$ ]] || { sed -n '2,12p' "$0" | cut -c3- >&2; exit 2; }
[ $# -eq 0 ] || shift
targets=(refresh authenticate parse_callback get_password_reset_token parse_password_reset_token
  argument_binding)
[ $# -eq 0 ] || targets=("$@")
[ -n "$python" ] || python=$(AUTHENTICATOR_VERSIONS="3.14 3.13 3.12 3.11" tools/find-pythons.sh --first)
version=$("$python" -c 'import sys; v = sys.version_info[:2]
print("%d.%d" % v if sys.implementation.name == "cpython" and (3, 11) <= v <= (3, 14) else "")') || true
[ -n "$version" ] || { echo "fuzz.sh: $python is not a CPython 3.11 to 3.14 (atheris's wheels)" >&2; exit 1; }
clang=16
venv=.venv/fuzz-py$version
site=lib/python$version/site-packages
py=$root/$venv/bin/python

# fuzz_venv VENV FLAGS: the module built with clang, optimised with debug information and the
# compiler FLAGS, in VENV with the test and fuzzing requirements.
fuzz_venv() {
  local cmake=--config-settings=cmake
  tools/make-venv.sh --python "$python" --venv "$1" --build-dir "build/${1#.venv/}" \
    --requirements requirements-test.txt --requirements tests/fuzz/requirements.txt \
    --pip-option "$cmake.define.CMAKE_CXX_COMPILER=clang++-$clang" \
    --pip-option "$cmake.define.CMAKE_C_COMPILER=clang-$clang" \
    --pip-option "$cmake.build-type=RelWithDebInfo" --pip-option "$cmake.define.AUTHENTICATOR_EXTRA_FLAGS=$2"
}

# fuzz_env SECONDS COMMAND...: COMMAND in tests/fuzz/ for at most SECONDS. The interpreter, the
# twin and PyJWT are not instrumented: atheris's runtime of ASan and libFuzzer is preloaded, and
# PYTHONMALLOC=malloc shows ASan every object.
fuzz_env() {
  (cd tests/fuzz && env LD_PRELOAD="$root/$venv/$site/asan_with_fuzzer.so" PYTHONMALLOC=malloc \
    ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:print_summary=1 timeout --kill-after=30 "$@")
}

# run_target NAME SECONDS: one target's run, its output in build/fuzz/NAME/log. -max_len: the
# grammar's inputs fit in 4 KiB; -timeout: one input never takes seconds; -rss_limit_mb: ASan's
# quarantine counts. Leaks are reference counts, which the targets compare themselves.
run_target() {
  local dir=build/fuzz/$1
  rm -rf "$dir/crashes" "$dir/log"
  mkdir -p "$dir/corpus" "$dir/crashes" "tests/fuzz/corpus/$1"
  fuzz_env $(($2 + 120)) "$py" "fuzz_$1.py" "$root/$dir/corpus" "$root/tests/fuzz/corpus/$1" \
    -max_total_time="$2" -timeout=20 -rss_limit_mb=4096 -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$root/$dir/crashes/" >"$dir/log" 2>&1 || true
}

# report_target NAME: the figures of a target's run; fails on a finding, or on a run that ended
# without libFuzzer's final figures.
report_target() {
  local log=build/fuzz/$1/log runs speed edges findings
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  edges=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  findings=$(find "build/fuzz/$1/crashes" -type f | wc -l)
  [ "$findings" -gt 0 ] || [ -n "$runs" ] || findings=1
  printf '%-28s %12s %8s %8s %9s\n' "$1" "${runs:-?}" "${speed:-?}" "${edges:-?}" "$findings"
  [ "$findings" -eq 0 ]
}

# Replays the targets' corpora on a build with clang's source-based coverage and no sanitizer,
# and prints llvm-cov's line coverage of the module's sources.
line_coverage() {
  local cov_venv=.venv/fuzz-coverage-py$version profiles=build/fuzz/profiles name report
  fuzz_venv "$cov_venv" "-fprofile-instr-generate -fcoverage-mapping" >/dev/null ||
    { echo "coverage build failed; no line coverage" >&2; return 0; }
  rm -rf "$profiles"
  mkdir -p "$profiles"
  for name in "${targets[@]}"; do
    (cd tests/fuzz && LLVM_PROFILE_FILE="$root/$profiles/$name-%p.profraw" timeout 1800 \
      "$root/$cov_venv/bin/python" "fuzz_$name.py" -runs=0 \
      "$root/build/fuzz/$name/corpus" "$root/tests/fuzz/corpus/$name" >/dev/null 2>&1) || true
  done
  "llvm-profdata-$clang" merge -sparse "$profiles"/*.profraw -o "$profiles/merged.profdata"
  report=$("llvm-cov-$clang" report "$cov_venv/$site"/authenticator*.so \
    -instr-profile="$profiles/merged.profdata" "$root/authenticator")
  printf '\nline coverage of authenticator/ (the corpus replayed on a coverage build):\n'
  sed -n '1,2p;/^TOTAL/p' <<<"$report" | cut -c1-160
  grep -v '^-' <<<"$report" >build/fuzz/coverage.txt
  echo "(per file: build/fuzz/coverage.txt)"
}

# UBSan's -fsanitize=function stays off: the C API calls every method through a cast pointer.
tools/system-deps.sh cmake "clang-$clang" "libclang-rt-$clang-dev" "llvm-$clang"
fuzz_venv "$venv" "-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function \
-fno-sanitize-recover=all -fno-omit-frame-pointer"
case $command in
  seeds) fuzz_env 600 "$py" make_seeds.py ;;
  replay | run | merge) fuzz_env 600 "$py" make_seeds.py --check ;;
esac
status=0
case $command in
  replay)
    for name in "${targets[@]}"; do
      log=build/fuzz/$name/replay.log
      mkdir -p "build/fuzz/$name"
      if fuzz_env 1800 "$py" "fuzz_$name.py" -runs=0 -max_len=4096 \
        -artifact_prefix="$root/build/fuzz/$name/replay-" "$root/tests/fuzz/corpus/$name" >"$log" 2>&1; then
        echo "$name: $(find "tests/fuzz/corpus/$name" -type f | wc -l) inputs, no finding"
      else
        echo "$name: a finding; $log:"
        grep -v '^#\|^INFO' "$log" | tail -n 40
        status=1
      fi
    done
    ;;
  run)
    seconds=${FUZZ_SECONDS:-600}
    jobs=${FUZZ_JOBS:-$(nproc)}
    [ "$jobs" -le ${#targets[@]} ] || jobs=${#targets[@]}
    echo "fuzzing ${#targets[@]} targets for ${seconds}s each, $jobs at a time, on CPython $version"
    export -f run_target fuzz_env
    export root venv site py
    printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target "$1" "$2"' _ {} "$seconds"
    printf '\n%-28s %12s %8s %8s %9s\n' target executions exec/s edges findings
    failed=()
    for name in "${targets[@]}"; do
      report_target "$name" || failed+=("$name")
    done
    counters=$(sed -n 's/.*(\([0-9]*\) inline 8-bit counters).*/\1/p' build/fuzz/*/log | head -n 1)
    echo "(edges: libFuzzer's, of the module's ${counters:-?} and of the twin's Python code)"
    for name in ${failed[@]+"${failed[@]}"}; do
      printf '\n=== %s: %s\n' "$name" \
        "$(find "build/fuzz/$name/crashes" "build/fuzz/$name/log" -type f | tr '\n' ' ')"
      grep -v '^#\|^INFO\|^stat::\|pulse\|^Done' "build/fuzz/$name/log" | tail -n 40
      status=1
    done
    [ "${FUZZ_LINE_COVERAGE:-1}" = 0 ] || line_coverage
    ;;
  merge)
    for name in "${targets[@]}"; do
      corpus=tests/fuzz/corpus/$name merged=build/fuzz/$name/merged log=build/fuzz/$name/merge.log
      rm -rf "$merged"
      mkdir -p "$corpus" "$merged" "build/fuzz/$name/corpus"
      # What stays whatever its coverage: the seeds and the past findings.
      for input in "$corpus"/*; do
        if head -c 11 "$input" 2>/dev/null | cmp -s - <(printf 'suite case ') ||
          grep -q "^$name/${input##*/}\b" tests/fuzz/corpus/findings.txt; then
          cp "$input" "$merged/"
        fi
      done
      kept=$(find "$merged" -type f | wc -l)
      # libFuzzer's merge runs the target again as a command of its own (the script, on the
      # environment's interpreter through PATH), and adds to the first folder the inputs of the
      # others that reach new coverage.
      fuzz_env 1800 env PATH="$root/$venv/bin:$PATH" "$root/tests/fuzz/fuzz_$name.py" -merge=1 \
        -max_len=4096 "$root/$merged" "$root/$corpus" "$root/build/fuzz/$name/corpus" >"$log" 2>&1 ||
        { echo "merge of $name failed: $log" >&2; exit 1; }
      echo "$name: $(find "$corpus" -type f | wc -l) inputs, now $(find "$merged" -type f | wc -l)" \
        "($kept seeds and findings)"
      rm -rf "$corpus"
      cp -r "$merged" "$corpus"
    done
    ;;
esac
exit "$status"
