#!/usr/bin/env bash
# free-threaded-check.sh [--wheels DIR] [--no-tsan | --tsan-only | --setup]
#                        [PYTEST-ARGUMENTS...]
#
# The module on free-threaded CPython (tools/free-threaded-pythons.sh: 3.13t,
# built here where none is found, and 3.14t and 3.15t where they are found).
#
# On each interpreter it installs the module into a virtual environment of
# its own (.venv/ft-pyX.Yt): built with the project's build (pip from the
# source tree, build directory build/cpXYt), or with --wheels DIR the wheel
# for that interpreter and this machine from DIR (make wheels). Then it:
#   - checks that `import authenticator` leaves the GIL off
#     (sys._is_gil_enabled() is False) and warns of nothing;
#   - runs the whole suite (tests/), or PYTEST-ARGUMENTS.
# With --setup it only makes those environments (bench/scaling.sh runs in
# the first). Then, on the 3.13t built with ThreadSanitizer, the module built with
# -fsanitize=thread (.venv/ft-tsan, build/cp313t-tsan) runs the stress tests
# (tests/test_free_threading.py). The run fails on any ThreadSanitizer
# report with a frame in the module's code; the reports of the interpreter's
# own known races are suppressed (tools/tsan-suppressions.txt), and any other
# report without such a frame is shown and counted, but is the interpreter's.
#
# The stand-in user store needs bcrypt, which has no wheel for these
# interpreters and whose source build needs Rust crates from outside the
# package index: the store is installed without it and uses the pure-Python
# bcrypt of the leak check (tests/leaks/bcrypt.py). The test tools come from
# wheels only (--only-binary :all:); no other package is built from source.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

plain=yes
tsan=yes
setup=no
wheels=""
while [ $# -gt 0 ]; do
  case $1 in
    --wheels) wheels=${2:?--wheels needs a folder}; shift 2 ;;
    --no-tsan) tsan=no; shift ;;
    --tsan-only) plain=no; shift ;;
    --setup) setup=yes; tsan=no; shift ;;
    *) break ;;
  esac
done

tools/system-deps.sh cmake

# make_venv PYTHON VENV BUILD-DIR|WHEEL [PIP-OPTION...]: a virtual
# environment (made once, then reused) with the test tools and PyJWT at the
# versions of the free-threaded interpreters' lock
# (requirements-free-threaded.lock, as constraints: tools/constraints.sh),
# the stand-in store with the pure-Python bcrypt, and the module built from the
# source tree in BUILD-DIR or installed from WHEEL, in place of whichever
# module it had.
#
# With $installer set (an interpreter of the same version and ABI, with pip),
# the environment gets no pip of its own: the installer's pip installs into
# it (--prefix). That is how the ThreadSanitizer build is filled: pip there
# would run instrumented, many times slower, and it runs no code under test.
make_venv() {
  local python=$1 venv=$2 build=$3
  shift 3
  local pip into=()
  if [ -n "${installer:-}" ]; then
    [ -x "$venv/bin/python" ] || "$python" -m venv --without-pip "$venv"
    pip=("$installer" -m pip --disable-pip-version-check -q)
    into=(--prefix "$root/$venv")
  else
    [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
    pip=("$venv/bin/python" -m pip --disable-pip-version-check -q)
  fi
  local pyjwt
  pyjwt=$(sed -n 's/.*"\(PyJWT>=[0-9.]*\)".*/\1/p' pyproject.toml)
  "${pip[@]}" install "${into[@]}" --only-binary :all: --constraint "$(tools/constraints.sh --lock requirements-free-threaded.lock)" \
    -r requirements-test.txt "$pyjwt"
  "${pip[@]}" install "${into[@]}" --no-deps "$("$root/tools/standin-wheel.sh" "${pip[0]}")"
  cp tests/leaks/bcrypt.py "$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')/"
  if [[ "$build" == *.whl ]]; then
    "${pip[@]}" install "${into[@]}" --no-deps --force-reinstall "$build"
  else
    "${pip[@]}" install "${into[@]}" --no-deps --force-reinstall --config-settings="build-dir=$root/$build" "$@" "$root"
  fi
}

# gil_check PYTHON: the import leaves the GIL off, with no warning.
gil_check() {
  local answer
  answer=$(env -u PYTHON_GIL "$1" -W error -c \
    'import sys, authenticator; print(sys._is_gil_enabled())' 2>&1) || true
  if [ "$answer" = False ]; then
    echo "import authenticator: the GIL stays off"
    return 0
  fi
  echo "import authenticator does not leave the GIL off: $answer" >&2
  return 1
}

failed=()
if [ "$plain" = yes ]; then
  found=$(tools/free-threaded-pythons.sh)
  [ -n "$found" ] || { echo "no free-threaded CPython found or built" >&2; exit 1; }
  while read -r version python; do
    echo
    echo "=== CPython $version: $python"
    venv=.venv/ft-py$version
    module=build/cp${version/./}
    if [ -n "$wheels" ]; then
      abi=cp${version/./}
      module=$(ls "$wheels"/signin_authenticator-*-"${abi%t}-$abi"-manylinux*_"$(uname -m)".whl 2>/dev/null | head -n 1)
      if [ -z "$module" ]; then
        echo "no $abi wheel for $(uname -m) in $wheels" >&2
        failed+=("$version")
        continue
      fi
      echo "the module from $module"
      case $module in /*) ;; *) module=$root/$module ;; esac
    fi
    make_venv "$python" "$venv" "$module"
    [ "$setup" = no ] || continue
    gil_check "$venv/bin/python" || failed+=("gil-$version")
    env -u PYTHON_GIL "$venv/bin/python" -m pytest "${@:-tests}" ||
      failed+=("$version")
  done <<<"$found"
fi

if [ "$tsan" = yes ]; then
  echo
  # The plain 3.13t's pip fills the ThreadSanitizer build's environment,
  # from an environment of its own (.venv/ft-tsan-installer), so that this
  # check and the plain one can run side by side.
  installer=""
  plain_python=$(AUTHENTICATOR_FT_VERSIONS=3.13 tools/free-threaded-pythons.sh | sed -n 's/^3\.13t //p')
  if [ -n "$plain_python" ]; then
    [ -x .venv/ft-tsan-installer/bin/python ] || "$plain_python" -m venv .venv/ft-tsan-installer
    installer=$root/.venv/ft-tsan-installer/bin/python
  fi
  python=$(tools/free-threaded-pythons.sh --tsan)
  echo "=== ThreadSanitizer: $python"
  venv=.venv/ft-tsan
  build=build/cp313t-tsan
  flags="-fsanitize=thread -fno-omit-frame-pointer"
  # Installing runs the interpreter's own code only; its reports are not
  # wanted there.
  TSAN_OPTIONS=report_bugs=0 installer=$installer make_venv "$python" "$venv" "$build" \
    --config-settings=cmake.build-type=RelWithDebInfo \
    --config-settings="cmake.define.AUTHENTICATOR_EXTRA_FLAGS=$flags"
  reports=$root/$build/reports
  rm -rf "$reports"
  mkdir -p "$reports"
  status=0
  env -u PYTHON_GIL \
    TSAN_OPTIONS="suppressions=$root/tools/tsan-suppressions.txt:log_path=$reports/tsan:halt_on_error=0:second_deadlock_stack=1:history_size=4" \
    "$venv/bin/python" -m pytest tests/test_free_threading.py || status=$?
  [ "$status" -eq 0 ] || failed+=("tsan-tests")
  # Each report is a block from a "WARNING: ThreadSanitizer" line to its
  # "SUMMARY" line; one with a frame in the module's shared object is the
  # module's.
  shopt -s nullglob
  logs=("$reports"/tsan*)
  module_reports=0
  other_reports=0
  for log in "${logs[@]}"; do
    read -r mine others < <(awk '
      /^WARNING: ThreadSanitizer/ { block = ""; inside = 1 }
      inside { block = block $0 "\n" }
      /^SUMMARY: ThreadSanitizer/ && inside {
        inside = 0
        if (block ~ /authenticator\.cpython/) { mine++; printf "%s", block > "/dev/stderr" }
        else others++
      }
      END { print mine + 0, others + 0 }' "$log")
    module_reports=$((module_reports + mine))
    other_reports=$((other_reports + others))
  done
  echo "ThreadSanitizer reports in the module's code: $module_reports"
  if [ "$other_reports" -gt 0 ]; then
    echo "ThreadSanitizer reports in the interpreter's code only (not suppressed): $other_reports, in $reports:"
    cat "${logs[@]}" | grep '^SUMMARY: ThreadSanitizer' | sort | uniq -c | sort -rn | head -n 20
  fi
  [ "$module_reports" -eq 0 ] || failed+=("tsan-reports")
fi

[ "$setup" = no ] || exit 0
echo
if [ ${#failed[@]} -gt 0 ]; then
  echo "free-threaded check FAILED: ${failed[*]}"
  exit 1
fi
echo "free-threaded check passed"
