#!/usr/bin/env bash
# Coverage-guided fuzzing of the module against its twin (tests/fuzz/).
#
#   tools/fuzz.sh build        builds the module for fuzzing into .venv/fuzz-pyX.Y
#   tools/fuzz.sh run [TARGET...]
#                              runs every target (or those named) for
#                              $FUZZ_SECONDS each (600), in parallel on
#                              $FUZZ_JOBS processes (the machine's cores, at
#                              most one per target), starting from the
#                              committed corpus, and prints per target the
#                              executions, executions per second, libFuzzer's
#                              edges, the findings and, when llvm-cov is
#                              there, the line coverage of authenticator/
#                              (FUZZ_LINE_COVERAGE=0 leaves it out).
#                              Fails on any finding.
#   tools/fuzz.sh replay [TARGET...]
#                              runs every input of the committed corpus once;
#                              fails on any finding
#   tools/fuzz.sh seeds        writes the corpus's seeds, one per case of the
#                              suite's own tables (tests/fuzz/make_seeds.py)
#   tools/fuzz.sh merge [TARGET...]
#                              makes tests/fuzz/corpus/TARGET/ afresh: the
#                              seeds, the inputs of past findings
#                              (tests/fuzz/corpus/findings.txt), and of the
#                              committed corpus and the last run's only those
#                              that reach coverage the others do not
#                              (libFuzzer's -merge).
#
# The corpus (tests/fuzz/corpus/) holds for each target the seeds, each of
# which names one of the suite's cases (tests/fuzz/cases.py), the inputs that
# once found a fault, and the inputs the fuzzer found that add coverage; run
# and merge fail when the seeds are not those of the suite's tables.
#
# The interpreter is the newest that atheris has wheels for (3.11 to 3.14)
# among those tools/find-pythons.sh finds on this machine. The module is
# built with Debian's clang 16, libFuzzer's coverage (-fsanitize=fuzzer-no-link)
# and AddressSanitizer with UndefinedBehaviorSanitizer; the interpreter, the
# twin and PyJWT are not instrumented, so the runtime of ASan and libFuzzer
# that atheris ships (asan_with_fuzzer.so) is preloaded, and PYTHONMALLOC=malloc
# lets ASan see the memory of every object. UBSan's check of indirect calls
# through another function type (-fsanitize=function) is left out: the C API
# calls every method through a cast pointer, and atheris's runtime lacks it.
#
# Each run keeps its corpus, findings and logs in build/fuzz/TARGET/; a
# finding (an input on which the module and the twin differ, or a sanitizer
# report) is left there as crash-*; it belongs in tests/fuzz/corpus/TARGET/,
# named by its SHA-1, with a line in tests/fuzz/corpus/findings.txt, and in
# an ordinary regression test.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

clang_version=16
targets_all=(refresh authenticate parse_callback get_password_reset_token
  parse_password_reset_token argument_binding)

pick_python() {
  local version python newest=""
  while read -r version python _; do
    case $version in 3.11 | 3.12 | 3.13 | 3.14) newest=$python ;; esac
  done < <(AUTHENTICATOR_DEBIAN_ROOT=no tools/find-pythons.sh 2>/dev/null)
  if [ -z "$newest" ]; then
    echo "fuzz: no CPython 3.11 to 3.14 found (atheris has wheels for those only)" >&2
    return 1
  fi
  echo "$newest"
}

python=$(pick_python)
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
venv=.venv/fuzz-py$version
coverage_venv=.venv/fuzz-coverage-py$version
site=$("$python" -c 'import sys; print("lib/python%d.%d/site-packages" % sys.version_info[:2])')

# fuzz_venv VENV BUILD-DIR FLAGS: the module built with clang, optimised with
# debug information and with the extra compiler FLAGS, in VENV with the test
# and fuzzing requirements.
fuzz_venv() {
  tools/make-venv.sh --python "$python" --venv "$1" \
    --requirements requirements-test.txt --requirements tests/fuzz/requirements.txt \
    --build-dir "$2" \
    --pip-option "--config-settings=cmake.define.CMAKE_CXX_COMPILER=clang++-$clang_version" \
    --pip-option "--config-settings=cmake.define.CMAKE_C_COMPILER=clang-$clang_version" \
    --pip-option --config-settings=cmake.build-type=RelWithDebInfo \
    --pip-option "--config-settings=cmake.define.AUTHENTICATOR_EXTRA_FLAGS=$3"
}

build_module() {
  tools/system-deps.sh cmake "clang-$clang_version" "libclang-rt-$clang_version-dev" \
    "llvm-$clang_version"
  local flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function"
  flags+=" -fno-sanitize-recover=all -fno-omit-frame-pointer"
  fuzz_venv "$venv" "build/fuzz-cp${version/./}" "$flags"
}

# The same module with clang's source-based coverage and no sanitizer, on
# which the corpus of a run is replayed once to measure the lines reached.
build_coverage() {
  fuzz_venv "$coverage_venv" "build/fuzz-coverage-cp${version/./}" \
    "-fprofile-instr-generate -fcoverage-mapping"
}

fuzz_env() {
  env LD_PRELOAD="$root/$venv/$site/asan_with_fuzzer.so" PYTHONMALLOC=malloc \
    ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:print_summary=1" "$@"
}

# The fuzz environment's interpreter on a script of tests/fuzz/.
fuzz_python() {
  (cd tests/fuzz && fuzz_env "$root/$venv/bin/python" "$@")
}

# Fails unless the committed seeds are those of the suite's cases.
check_seeds() {
  fuzz_python make_seeds.py --check
}

# run_target NAME SECONDS: one target's run, its output in build/fuzz/NAME/log.
run_target() {
  local name=$1 seconds=$2 dir=build/fuzz/$1
  rm -rf "$dir/crashes" "$dir/log"
  mkdir -p "$dir/corpus" "$dir/crashes" "tests/fuzz/corpus/$name"
  # -max_len: the grammar's inputs fit in 4 KiB; -timeout: one input of the
  # module and the twin never takes seconds; -rss_limit_mb: ASan's quarantine
  # counts. Leaks are reference counts that the targets compare themselves.
  (cd tests/fuzz && fuzz_env timeout --kill-after=30 $((seconds + 120)) \
    "$root/$venv/bin/python" "fuzz_$name.py" "$root/$dir/corpus" "$root/tests/fuzz/corpus/$name" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$root/$dir/crashes/") >"$dir/log" 2>&1 || true
}

# The figures of one target's log: executions, executions per second, edges.
report_target() {
  local name=$1 dir=build/fuzz/$1 log=build/fuzz/$1/log
  local runs speed edges findings
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  edges=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  findings=$(find "$dir/crashes" -type f | wc -l)
  if [ "$findings" -eq 0 ] && ! grep -q '^stat::number_of_executed_units' "$log"; then
    findings=1 # the run ended without libFuzzer's final figures
  fi
  printf '%-28s %12s %8s %8s %9s\n' "$name" "${runs:-?}" "${speed:-?}" "${edges:-?}" "$findings"
  [ "$findings" -eq 0 ]
}

# Replays every target's corpus on the coverage build and prints llvm-cov's
# line coverage of the module's sources.
line_coverage() {
  command -v "llvm-profdata-$clang_version" >/dev/null 2>&1 || return 0
  build_coverage >/dev/null || { echo "coverage build failed; no line coverage" >&2; return 0; }
  local profiles=build/fuzz/profiles
  rm -rf "$profiles"
  mkdir -p "$profiles"
  local name
  for name in "${targets[@]}"; do
    (cd tests/fuzz && LLVM_PROFILE_FILE="$root/$profiles/$name-%p.profraw" timeout 1800 \
      "$root/$coverage_venv/bin/python" "fuzz_$name.py" -runs=0 \
      "$root/build/fuzz/$name/corpus" "$root/tests/fuzz/corpus/$name" >/dev/null 2>&1) || true
  done
  "llvm-profdata-$clang_version" merge -sparse "$profiles"/*.profraw -o "$profiles/merged.profdata"
  local library
  library=$(ls "$coverage_venv/$site"/authenticator*.so)
  echo
  echo "line coverage of authenticator/ (the corpus replayed on a coverage build):"
  local report
  report=$("llvm-cov-$clang_version" report "$library" -instr-profile="$profiles/merged.profdata" \
    "$root/authenticator")
  sed -n '1,2p;/^TOTAL/p' <<<"$report" | cut -c1-160
  awk '/^-/ {next} {print}' <<<"$report" >build/fuzz/coverage.txt
  echo "(per file: build/fuzz/coverage.txt)"
}

command=${1:-run}
shift || true
# The targets named after the command, or every one.
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${targets_all[@]}")
case $command in
  build)
    build_module
    ;;
  replay)
    build_module
    check_seeds
    status=0
    for name in "${targets[@]}"; do
      mkdir -p "build/fuzz/$name"
      if fuzz_python "fuzz_$name.py" -runs=0 -max_len=4096 -artifact_prefix="$root/build/fuzz/$name/replay-" \
        "$root/tests/fuzz/corpus/$name" \
        >"build/fuzz/$name/replay.log" 2>&1; then
        echo "$name: $(find "tests/fuzz/corpus/$name" -type f | wc -l) inputs, no finding"
      else
        echo "$name: a finding; build/fuzz/$name/replay.log:"
        grep -v '^#\|^INFO' "build/fuzz/$name/replay.log" | tail -n 40
        status=1
      fi
    done
    exit "$status"
    ;;
  seeds)
    build_module
    fuzz_python make_seeds.py
    ;;
  run)
    build_module
    check_seeds
    seconds=${FUZZ_SECONDS:-600}
    jobs=${FUZZ_JOBS:-$(nproc)}
    [ "$jobs" -le ${#targets[@]} ] || jobs=${#targets[@]}
    echo "fuzzing ${#targets[@]} targets for ${seconds}s each, $jobs at a time, on CPython $version"
    export -f run_target fuzz_env
    export root venv site
    printf '%s\n' "${targets[@]}" |
      xargs -P "$jobs" -I{} bash -c 'run_target "$1" "$2"' _ {} "$seconds"
    echo
    printf '%-28s %12s %8s %8s %9s\n' target executions exec/s edges findings
    status=0
    for name in "${targets[@]}"; do
      report_target "$name" || status=1
    done
    counters=$(sed -n 's/.*(\([0-9]*\) inline 8-bit counters).*/\1/p' build/fuzz/*/log | head -n 1)
    echo "(edges: libFuzzer's, of the module's ${counters:-?} and of the twin's Python code)"
    for name in "${targets[@]}"; do
      for crash in build/fuzz/"$name"/crashes/*; do
        [ -e "$crash" ] || continue
        echo
        echo "=== $name: $crash"
        grep -v '^#\|^INFO\|^stat::\|pulse\|^Done' "build/fuzz/$name/log" | tail -n 40
      done
    done
    [ "${FUZZ_LINE_COVERAGE:-1}" = 0 ] || line_coverage
    exit "$status"
    ;;
  merge)
    build_module
    check_seeds
    for name in "${targets[@]}"; do
      corpus=tests/fuzz/corpus/$name merged=build/fuzz/$name/merged
      mkdir -p "$corpus" "build/fuzz/$name/corpus"
      rm -rf "$merged"
      mkdir -p "$merged"
      before=$(find "$corpus" -type f | wc -l)
      # What stays whatever its coverage: the seeds and the past findings.
      for input in "$corpus"/*; do
        [ -f "$input" ] || continue
        if head -c 11 "$input" | cmp -s - <(printf 'suite case ') ||
          grep -q "^$name/$(basename "$input")\b" tests/fuzz/corpus/findings.txt; then
          cp "$input" "$merged/"
        fi
      done
      kept=$(find "$merged" -type f | wc -l)
      # libFuzzer's merge runs the target again as a command of its own: the
      # script, on the environment's interpreter through PATH. It adds to the
      # first folder the inputs of the others that reach new coverage.
      (cd tests/fuzz && PATH="$root/$venv/bin:$PATH" fuzz_env timeout 1800 "$root/tests/fuzz/fuzz_$name.py" -merge=1 \
        -max_len=4096 "$root/$merged" "$root/$corpus" "$root/build/fuzz/$name/corpus") >"build/fuzz/$name/merge.log" 2>&1 ||
        { echo "merge of $name failed: build/fuzz/$name/merge.log" >&2; exit 1; }
      rm -rf "$corpus"
      cp -r "$merged" "$corpus"
      echo "$name: $before inputs, now $(find "$corpus" -type f | wc -l) ($kept seeds and findings)"
    done
    ;;
  *)
    sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
