# Sourced by the scripts that test an installed module, once they have set
# venv and wheel (which may be empty). Sets root (the project folder), makes
# both absolute, removes the old venv, and gives test_requirements (pip's
# arguments for the test tools and mypy), pyjwt_floor (pyproject.toml's PyJWT
# requirement), run_in_venv (how a command runs beside the environment; the
# caller may redefine it) and the functions below. The checks run from the
# caller's folder, one outside the project so that no source folder is on
# sys.path; pytest finds pyproject.toml above the tests it is given.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
case $venv in /*) ;; *) venv=$root/$venv ;; esac
case $wheel in "" | /*) ;; *) wheel=$root/$wheel ;; esac
rm -rf "$venv"
test_requirements=(-r "$root/requirements-test.txt" -r "$root/tools/requirements-stubtest.txt")
pyjwt_floor=$(sed -n 's/.*"\(PyJWT>=[0-9.]*\)".*/\1/p' "$root/pyproject.toml")
run_in_venv() { "$@"; }

show_module() {
  run_in_venv "$venv/bin/python" -c 'import authenticator, jwt, platform
print("module:", authenticator.__file__, "on", platform.machine())
print("PyJWT:", jwt.__version__)'
}
# On a free-threaded interpreter the import leaves the GIL off, warning of nothing.
gil_stays_off() {
  local answer
  answer=$(run_in_venv env -u PYTHON_GIL "$venv/bin/python" -W error -c \
    'import sys, authenticator; print(sys._is_gil_enabled())' 2>&1) || true
  [ "$answer" = False ] || { echo "import authenticator does not leave the GIL off: $answer" >&2; return 1; }
  echo "import authenticator: the GIL stays off"
}
run_suite() { run_in_venv "$venv/bin/python" -m pytest "$@"; }
run_stubtest() {
  run_in_venv "$venv/bin/python" -m mypy.stubtest authenticator \
    --allowlist "$root/tools/stubtest-allowlist.txt"
}
# For the stand-in store where bcrypt has no wheel: the leak check's pure-Python one.
pure_bcrypt() {
  cp "$root/tests/leaks/bcrypt.py" \
    "$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')/"
}

# refuses PIP... WHEEL: the pip command PIP... will not install WHEEL, for
# its platform tags and for no other reason.
refuses() {
  local wheel=${*: -1} out
  if out=$("$@" 2>&1); then
    echo "installs ${wheel##*/}, which its platform tags should refuse" >&2
    return 1
  elif ! grep -q "is not a supported wheel on this platform" <<<"$out"; then
    printf 'refuses %s for another reason than its platform:\n%s\n' "${wheel##*/}" "$out" >&2
    return 1
  fi
  echo "refused, as it should: ${wheel##*/}"
}

# install_from_pure_wheels PYTHON-VERSION FOLDER REQUIREMENT...: installs into
# venv (made by the caller) the REQUIREMENTs, PyJWT, the stand-in store and
# the wheel, for an interpreter on musl whose pip reaches no index (it has no
# certificates): the tools environment's pip downloads their pure-Python
# wheels for CPython PYTHON-VERSION into FOLDER, at the versions of
# requirements-free-threaded.lock.
install_from_pure_wheels() {
  local python_version=$1 wheels=$2 tools=$root/.venv/tools/bin/python constraints
  shift 2
  local pip=("$venv/bin/python" -m pip --disable-pip-version-check -q)
  "$root/tools/release/tools-venv.sh" "$root/.venv/tools" "$root/tools/release/requirements-wheels.txt"
  constraints=$("$root/tools/constraints.sh" --lock "$root/requirements-free-threaded.lock")
  mkdir -p "$wheels"
  "$tools" -m pip --disable-pip-version-check -q download --dest "$wheels" \
    --only-binary :all: --platform any --python-version "$python_version" --implementation cp \
    --constraint "$constraints" "$@" "$pyjwt_floor"
  "${pip[@]}" install --no-index --find-links "$wheels" --constraint "$constraints" "$@" "$pyjwt_floor"
  "${pip[@]}" install --no-index --no-deps "$("$root/tools/standin-wheel.sh" "$tools")" "$wheel"
  pure_bcrypt
}
