#!/usr/bin/env bash
# step.sh NAME COMMAND [ARGUMENT...]
#   Runs one step of the checks (checks.mk): COMMAND, from the project
#   folder, its output in build/test-logs/NAME.log, its time and exit status
#   in NAME.result; says whether it passed. COMMAND may be one of the
#   functions below. A step still running after AUTHENTICATOR_STEP_TIMEOUT
#   seconds (2400) is stopped and fails.
# step.sh --report NAME...
#   Prints the logs of the failed steps, whole, and a table of every step's
#   time, slowest first; fails if any failed, or if a step NAME did not run
#   (a prerequisite of it failed).
set -uo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."
logs=build/test-logs

# interpreter PYTHON ROOT WHEEL VENV: the wheel's environment, the whole
# suite and stubtest against it from outside the source tree, the type
# checkers on it, then the module built from the source distribution in its
# place (with --bare in a Debian root, which holds no crypto library's
# headers: the sdist needs none).
interpreter() {
  local python=$1 debian_root=$2 wheel=$3 venv=$4 at=(tools/in-root.sh "$2")
  [ -e "$wheel" ] || { echo "no wheel $wheel for $python" >&2; return 1; }
  "${at[@]}" tools/test-wheel.sh "$python" "$venv" "$wheel"
  echo "=== type stubs: mypy and pyright"
  "${at[@]}" tools/check-types.sh "$venv"
  echo "=== source distribution: built, installed in place of the wheel, used"
  "${at[@]}" tools/release/check-sdist.sh --reuse ${debian_root:+--bare} "$python" "$venv"
  rm -rf "$venv"
}

# system_hmac PYTHON ROOT: the module built from the source tree with the
# system's libsodium as its HMAC (the setting for distributions that
# unbundle), checked to load it, and the whole suite on it.
system_hmac() {
  local venv=.venv/hmac-libsodium
  [ -z "$2" ] || { echo "the first interpreter runs in a Debian root; the libsodium build needs this machine's" >&2; return 1; }
  tools/system-deps.sh libsodium-dev pkgconf
  tools/make-venv.sh --python "$1" --venv "$venv" --requirements requirements-test.txt \
    --pip-option --config-settings=cmake.define.AUTHENTICATOR_HMAC=libsodium
  "$venv/bin/python" -c 'import authenticator, subprocess, sys
loaded = subprocess.run(["ldd", authenticator.__file__], capture_output=True, text=True, timeout=60)
sys.exit(None if "libsodium" in loaded.stdout else f"{authenticator.__file__} does not load libsodium")'
  "$venv/bin/python" -m pytest
  rm -rf "$venv"
}

if [ "${1:-}" = --report ]; then
  shift
  # The steps that ran (prerequisites among them), and those that did not.
  names=$(ls "$logs" | sed -n 's/\.result$//p')
  names=$(printf '%s\n' $names "$@" | sort -u)
  failed=()
  for name in $names; do
    { read -r seconds status <"$logs/$name.result"; } 2>/dev/null || seconds=0 status="did not run"
    case $status in 0) state=passed ;; [0-9]*) state=FAILED ;; *) state=$status ;; esac
    printf '%6d s  %-7s %s\n' "$seconds" "$state" "$name" >>"$logs/.table"
    [ "$status" = 0 ] && continue
    failed+=("$name")
    [ -e "$logs/$name.log" ] || continue
    printf '\n=== %s FAILED (exit status %s); its log, %s:\n' "$name" "$status" "$logs/$name.log"
    cat "$logs/$name.log"
  done
  wall=$(($(date +%s) - $(stat -c %Y "$logs/.started")))
  printf '\nstep times, slowest first (wall time %d s, %s at once):\n' "$wall" "${AUTHENTICATOR_TEST_JOBS:-$(nproc)}"
  sort -rn "$logs/.table"
  rm -f "$logs/.table"
  echo
  [ ${#failed[@]} -eq 0 ] || { echo "suite FAILED on: ${failed[*]}"; exit 1; }
  echo "suite passed: $(wc -w <<<"$names") steps"
  exit 0
fi

if [ "${1:-}" = --run ]; then
  shift
  set -e
  "$@"
  exit 0
fi

name=$1
shift
mkdir -p "$logs"
start=$SECONDS
limit=${AUTHENTICATOR_STEP_TIMEOUT:-2400}
timeout -k 30 "$limit" "$self" --run "$@" >"$logs/$name.log" 2>&1 </dev/null
status=$?
[ "$status" -ne 124 ] || echo "$name: stopped after $limit s (AUTHENTICATOR_STEP_TIMEOUT)" >>"$logs/$name.log"
echo "$((SECONDS - start)) $status" >"$logs/$name.result"
if [ "$status" -eq 0 ]; then
  echo "passed   $name ($((SECONDS - start)) s)"
else
  echo "FAILED   $name ($((SECONDS - start)) s; log: $logs/$name.log)"
fi
exit "$status"
