# Sourced (not run) by the scripts that test an installed wheel of the module
# (tools/test-wheel.sh, tools/release/test-wheel-arm64.sh, tools/musl-check.sh,
# tools/release/test-musl-wheel-arm64.sh), once they have set venv and wheel
# from their arguments. It sets root (the project folder),
# makes venv and wheel absolute, removes the old venv and gives:
#   - test_requirements: pip's arguments for the test requirements and mypy;
#   - run_in_venv: how a command runs beside the environment, set by the
#     caller before it calls the functions below (here by default);
#   - show_module, run_suite [PYTEST-ARGUMENT...], run_stubtest: the checks of
#     the installed module, each by the environment's interpreter, from the
#     folder that the caller runs them in (one outside the project, so that no
#     source folder is on sys.path). pytest takes its options from the
#     project's pyproject.toml, which it finds above the tests it is given;
#   - refuses and install_from_pure_wheels, for the interpreters on musl
#     (below).
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
case $venv in /*) ;; *) venv=$root/$venv ;; esac
case $wheel in /*) ;; *) wheel=$root/$wheel ;; esac
rm -rf "$venv"
test_requirements=(-r "$root/requirements-test.txt" -r "$root/tools/requirements-stubtest.txt")
run_in_venv() { "$@"; }

show_module() {
  run_in_venv "$venv/bin/python" -c 'import authenticator, jwt, platform
print("module:", authenticator.__file__, "on", platform.machine())
print("PyJWT:", jwt.__version__)'
}
run_suite() { run_in_venv "$venv/bin/python" -m pytest "$@"; }
run_stubtest() {
  run_in_venv "$venv/bin/python" -m mypy.stubtest authenticator --allowlist "$root/tools/stubtest-allowlist.txt"
}

# refuses PIP... WHEEL: that the pip command PIP... will not install WHEEL,
# for its platform tags (and for no other reason).
refuses() {
  local wheel=${*: -1} out
  if out=$("$@" 2>&1); then
    echo "installs ${wheel##*/}, which its platform tags should refuse" >&2
    return 1
  fi
  if ! grep -q "is not a supported wheel on this platform" <<<"$out"; then
    echo "refuses ${wheel##*/} for another reason than its platform:" >&2
    echo "$out" >&2
    return 1
  fi
  echo "refused, as it should: ${wheel##*/}"
}

# install_from_pure_wheels PYTHON-VERSION FOLDER REQUIREMENT...: installs into
# venv (made by the caller) the REQUIREMENTs and PyJWT, the stand-in user
# store and the module's wheel, for an interpreter on musl whose pip reaches
# no index (it has no certificates): what it needs comes as pure-Python
# wheels (platform tag "any") for CPython PYTHON-VERSION, at the versions of
# requirements-free-threaded.lock (as constraints), downloaded into FOLDER by
# this machine's pip (the tools environment's). The store's bcrypt has no
# such wheel: the store is installed without it and uses the pure-Python
# bcrypt of the leak check (tests/leaks/bcrypt.py).
install_from_pure_wheels() {
  local python_version=$1 wheels=$2 constraints pyjwt
  shift 2
  local pip=("$venv/bin/python" -m pip --disable-pip-version-check -q)
  "$root/tools/release/tools-venv.sh" "$root/.venv/tools" "$root/tools/release/requirements-wheels.txt"
  constraints=$("$root/tools/constraints.sh" --lock "$root/requirements-free-threaded.lock")
  pyjwt=$(sed -n 's/.*"\(PyJWT>=[0-9.]*\)".*/\1/p' "$root/pyproject.toml")
  mkdir -p "$wheels"
  "$root/.venv/tools/bin/python" -m pip --disable-pip-version-check -q download --dest "$wheels" \
    --only-binary :all: --platform any --python-version "$python_version" --implementation cp \
    --constraint "$constraints" "$@" "$pyjwt"
  "${pip[@]}" install --no-index --find-links "$wheels" --constraint "$constraints" "$@" "$pyjwt"
  "${pip[@]}" install --no-index --no-deps "$("$root/tools/standin-wheel.sh" "$root/.venv/tools/bin/python")" "$wheel"
  cp "$root/tests/leaks/bcrypt.py" "$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')/"
}
