#!/usr/bin/env bash
# The project's test command. For every supported interpreter it looks for
# (tools/find-pythons.sh --all, which fails naming each one it cannot get;
# 3.14 and 3.15 may run in a Debian root, which tools/in-root.sh enters) it
# builds and repairs a wheel (tools/release/build-wheels.sh, which also checks them
# with auditwheel) and the source distribution, and then, on each
# interpreter, in one environment (.venv/test-pyX.Y) that its checks share:
#   - installs its wheel and runs the whole suite and stubtest against it
#     from outside the source tree (tools/test-wheel.sh);
#   - runs the type checkers on the typed example, the README's example and
#     the misuse file (tools/check-types.sh);
#   - builds the module from the source distribution in place of the wheel's,
#     installs and uses it (tools/release/check-sdist.sh --reuse; in a Debian
#     root, which holds no crypto library's headers, with --bare, which checks
#     that).
# Every environment takes its packages at the versions of the lock,
# requirements.lock (`make lock` makes it anew). On the first interpreter
# (3.10 where there is one) it also runs the suite against the oldest PyJWT
# release that pyproject.toml declares, the rest at the lock's versions, and
# runs the module's and the web application's suites with warnings as errors
# on the newest release of every package, without the lock
# (tools/newest-check.sh), and the whole suite on the module built with the
# system's libsodium as its HMAC. Then the aarch64 wheels
# under emulation (tools/release/test-arm64.sh: the whole suite on the cp314 one, in
# parts side by side, the README's example and the flows on the others and,
# with --musl, on the musllinux cp313 one on CPython for aarch64 on musl),
# the reference-leak
# check (tools/leak-check.sh, on Debian's debug CPython and on the debug 3.15
# of the root), the sanitizer run (tools/sanitize.sh), the sign-in web
# application's tests (tools/webapp-check.sh), free-threaded CPython
# (tools/free-threaded-check.sh), the musllinux wheels on CPython for musl
# (tools/musl-check.sh: the whole suite on the cp313 and cp313t ones, and
# pip's refusal of the other libc's wheels), a minute of each fuzz target
# (tools/fuzz.sh) and the documentation.
#
# The checks are steps that run side by side, at most
# $AUTHENTICATOR_TEST_JOBS at once (the number of processors by default).
# Each step's output goes to build/test-logs/STEP.log, and is printed whole
# when the step fails; at the end a table gives every step's time, slowest
# first. Fails if any step fails. An environment that only one run uses is
# removed once its step passes (they are made afresh at every run).
#
# A step is one line: `step NAME COMMAND [ARGUMENT...]`, where COMMAND is a
# program or a function of this script; it runs from the project folder,
# with set -e, its output in its own log.
set -euo pipefail
cd "$(dirname "$0")/.."

logs=build/test-logs
jobs=${AUTHENTICATOR_TEST_JOBS:-$(nproc)}
rm -rf "$logs"
mkdir -p "$logs"
started=$SECONDS
steps=()

# step NAME COMMAND...: runs COMMAND in the background once fewer than $jobs
# steps are running, its output in $logs/NAME.log; its time and exit status
# go to $logs/NAME.result.
step() {
  local name=$1
  shift
  while [ "$(jobs -pr | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  steps+=("$name")
  echo "started  $name"
  (
    set +e
    begin=$SECONDS
    (set -e; "$@") >"$logs/$name.log" 2>&1 </dev/null
    status=$?
    echo "$((SECONDS - begin)) $status" >"$logs/$name.result"
    if [ "$status" -eq 0 ]; then
      echo "passed   $name ($((SECONDS - begin)) s)"
    else
      echo "FAILED   $name ($((SECONDS - begin)) s; log: $logs/$name.log)"
    fi
  ) &
}

# settle: waits for every running step; fails if any step so far failed.
settle() {
  wait
  local name status=0
  for name in "${steps[@]}"; do
    [ "$(cut -d' ' -f2 "$logs/$name.result" 2>/dev/null)" = 0 ] || status=1
  done
  return "$status"
}

# settle_on NAME...: waits until the steps NAME have ended (the others go
# on); fails if one of them failed.
settle_on() {
  local name
  for name in "$@"; do
    while [ ! -e "$logs/$name.result" ]; do
      [ -n "$(jobs -pr)" ] || break
      wait -n || true
    done
  done
  for name in "$@"; do
    [ "$(cut -d' ' -f2 "$logs/$name.result" 2>/dev/null)" = 0 ] || return 1
  done
}

# report: the logs of the failed steps, whole, and every step's time.
report() {
  local name seconds status failed=()
  for name in "${steps[@]}"; do
    read -r seconds status <"$logs/$name.result" 2>/dev/null || { seconds=0 status=missing; }
    if [ "$status" != 0 ]; then
      failed+=("$name")
      echo
      echo "=== $name FAILED (exit status $status); its log, $logs/$name.log:"
      cat "$logs/$name.log"
    fi
  done
  echo
  echo "step times, slowest first (wall time $((SECONDS - started)) s, $jobs at once):"
  for name in "${steps[@]}"; do
    read -r seconds status <"$logs/$name.result" 2>/dev/null || { seconds=0 status=missing; }
    [ "$status" = 0 ] && status=passed || status=FAILED
    printf '%6d s  %-7s %s\n' "$seconds" "$status" "$name"
  done | sort -rn
  echo
  if [ ${#failed[@]} -gt 0 ]; then
    echo "suite FAILED on: ${failed[*]}"
    return 1
  fi
  echo "suite passed: ${#steps[@]} steps"
}

# The manylinux wheel of this machine's processor; the aarch64 ones are
# tested under emulation (tools/release/test-arm64.sh), the musllinux ones on
# musl (tools/musl-check.sh).
wheel_for() {
  local tag=cp${1/./}
  local wheels=(dist/signin_authenticator-*-"$tag"-"$tag"-manylinux*_"$(uname -m)".whl)
  [ ${#wheels[@]} -eq 1 ] && [ -e "${wheels[0]}" ] && echo "${wheels[0]}"
}

# interpreter VERSION PYTHON [ROOT]: every check of one interpreter, in the
# one environment they share.
interpreter() {
  local version=$1 python=$2 debian_root=${3:-}
  local at=(tools/in-root.sh "$debian_root") venv=.venv/test-py$version wheel
  wheel=$(wheel_for "$version") || { echo "no wheel for CPython $version in dist/" >&2; return 1; }
  echo "=== CPython $version: $python${debian_root:+ in the Debian root $debian_root}, installed from $wheel"
  "${at[@]}" tools/test-wheel.sh "$python" "$venv" "$wheel"
  echo "=== type stubs: mypy and pyright"
  "${at[@]}" tools/check-types.sh "$venv"
  echo "=== source distribution: built, installed in place of the wheel, used"
  # A Debian root holds no crypto library's headers: there the build shows
  # that the sdist needs none.
  "${at[@]}" tools/release/check-sdist.sh --reuse ${debian_root:+--bare} "$python" "$venv"
  rm -rf "$venv"
}

# pyjwt VERSION PYTHON ROOT RELEASE: the suite on the wheel with that PyJWT
# in place of the lock's.
pyjwt() {
  local version=$1 python=$2 debian_root=$3 release=$4 venv=.venv/test-py$1-pyjwt-$4 wheel
  wheel=$(wheel_for "$version") || { echo "no wheel for CPython $version in dist/" >&2; return 1; }
  tools/in-root.sh "$debian_root" tools/test-wheel.sh "$python" "$venv" "$wheel" "PyJWT==$release"
  rm -rf "$venv"
}

# newest VERSION PYTHON ROOT: the suites on the newest releases.
newest() {
  local version=$1 python=$2 debian_root=$3 wheel
  wheel=$(wheel_for "$version") || { echo "no wheel for CPython $version in dist/" >&2; return 1; }
  tools/in-root.sh "$debian_root" tools/newest-check.sh "$python" "$wheel"
  rm -rf ".venv/newest-py$version"
}

# system_hmac VERSION PYTHON ROOT: the module built from the source tree with
# the system's libsodium as its HMAC (AUTHENTICATOR_HMAC=libsodium, the
# setting for distributions that unbundle), the whole suite run on it.
system_hmac() {
  local python=$2 venv=.venv/hmac-libsodium
  [ -z "$3" ] || { echo "the first interpreter runs in a Debian root; the libsodium build needs this machine's" >&2; return 1; }
  tools/system-deps.sh libsodium-dev pkgconf
  tools/make-venv.sh --python "$python" --venv "$venv" --requirements requirements-test.txt \
    --build-dir build/hmac-libsodium --pip-option --config-settings=cmake.define.AUTHENTICATOR_HMAC=libsodium
  "$venv/bin/python" - <<'PY'
import pathlib, subprocess
import authenticator
loaded = subprocess.run(["ldd", authenticator.__file__], capture_output=True, text=True, check=True,
                        timeout=60).stdout
assert "libsodium" in loaded, f"{pathlib.Path(authenticator.__file__).name} does not load libsodium"
print("the module's HMAC is the system's libsodium")
PY
  "$venv/bin/python" -m pytest
  rm -rf "$venv"
}

# What the steps need: the system's packages, the interpreters (and their
# Debian roots), then the wheels and the sdist side by side.
interpreters() {
  tools/find-pythons.sh --all >"$logs/pythons.txt"
  if [ "${AUTHENTICATOR_ARM64:-}" != no ]; then tools/release/arm64-pythons.sh >"$logs/arm64-pythons.txt"; fi
}
tools/system-deps.sh
step interpreters interpreters
# The stress tests under ThreadSanitizer take the module from the source
# tree, not from a wheel, and their interpreters are none of those: they
# start at once, and on a machine with none cached they build the
# free-threaded interpreters (tools/free-threaded-pythons.sh) meanwhile.
step free-threaded-tsan tools/free-threaded-check.sh --tsan-only
settle_on interpreters || { settle || true; report; exit 1; }
found=$(cat "$logs/pythons.txt")
arm64=$(cut -d' ' -f1 "$logs/arm64-pythons.txt" 2>/dev/null | tr '\n' ' ' || true)
step wheels tools/release/build-wheels.sh
step sdist make -s sdist
# CPython for musl (tools/musl-pythons.sh), built meanwhile where none is
# cached; the musl checks below wait for it. It starts after the wheels,
# which most checks wait for, so that on a machine with few processors the
# wheels do not wait for a free slot behind it.
musl_versions=${AUTHENTICATOR_MUSL_VERSIONS-3.13 3.13t}
[ -z "$musl_versions" ] || step musl-pythons tools/musl-pythons.sh
settle_on wheels sdist || { settle || true; report; exit 1; }

# The checks, the longest first, so that the short ones fill in around them.
# The whole suite runs emulated on the cp314 aarch64 wheel, the longest
# check, in $AUTHENTICATOR_ARM64_PARTS parts (4) side by side.
parts=${AUTHENTICATOR_ARM64_PARTS:-4}
if [[ " $arm64 " == *" 3.14 "* ]]; then
  for ((part = 1; part <= parts; part++)); do
    step "aarch64-3.14-part$part" tools/release/test-arm64.sh --part "$part/$parts" 3.14
  done
fi
# Free-threaded CPython: the suite from its wheel with the GIL off
# (tools/free-threaded-check.sh).
step free-threaded tools/free-threaded-check.sh --no-tsan --wheels dist
step webapp tools/webapp-check.sh
# The musllinux wheels on CPython for musl (tools/musl-check.sh).
for version in $musl_versions; do
  step "musl-$version" tools/musl-check.sh "$version"
done
# The aarch64 musllinux cp313 wheel, emulated, on CPython 3.13 for aarch64 on
# musl, cross-compiled here once where none is cached
# (tools/release/test-arm64.sh --musl).
if [ -n "$arm64" ] && [[ " $musl_versions " == *" 3.13 "* ]]; then
  step musl-aarch64-3.13 tools/release/test-arm64.sh --musl
fi
# The module's and the web application's suites on the newest release of
# every package, warnings as errors, on the first interpreter
# (tools/newest-check.sh).
read -r version python debian_root <<<"$found"
step newest newest "$version" "$python" "$debian_root"
# Every fuzz target for a minute from its corpus, side by side (tools/fuzz.sh).
step fuzz env FUZZ_SECONDS=60 FUZZ_LINE_COVERAGE=0 tools/fuzz.sh run
step sanitizers tools/sanitize.sh
while read -r version python debian_root; do
  step "cp$version" interpreter "$version" "$python" "$debian_root"
done <<<"$found"
read -r version python debian_root <<<"$found"
oldest=$(sed -n 's/.*"PyJWT>=\([0-9.]*\)".*/\1/p' pyproject.toml)
step "cp$version-PyJWT-$oldest" pyjwt "$version" "$python" "$debian_root" "$oldest"
step hmac-libsodium system_hmac "$version" "$python" "$debian_root"
for version in $arm64; do
  [ "$version" = 3.14 ] || step "aarch64-$version" tools/release/test-arm64.sh "$version"
done
step leak-check tools/leak-check.sh
newest_root=$(sed -n 's/^3\.15 [^ ]* \(.*\)$/\1/p' <<<"$found")
if [ -n "$newest_root" ]; then
  step leak-check-3.15 tools/in-root.sh "$newest_root" tools/leak-check.sh --python python3.15-dbg
fi
step docs make -s docs

settle || true
report
