# Sourced by the scripts that test a wheel in a new environment. Gives root
# (the project folder), tools (the tools environment's python) and the
# functions below; a caller whose interpreter runs in a Debian root sets debian_root.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tools=$root/.venv/tools/bin/python
debian_root=${debian_root:-}
unset PYTHON_GIL

# new_venv PYTHON VENV [VENV-OPTION...]: the environment afresh (venv: its absolute path; pip: its
# quiet pip install), and a folder outside the project (in the root's /tmp) for in_venv.
new_venv() {
  venv=$(realpath -m "$2")
  rm -rf "$venv"
  "$root/tools/in-root.sh" "$debian_root" "$1" -m venv "${@:3}" "$venv"
  pip=("$venv/bin/python" -m pip --disable-pip-version-check -q install)
  mkdir -p "$debian_root/tmp"
  outside=$(mktemp -d -p "$debian_root/tmp")
  trap 'rm -rf "$outside"' EXIT
}
# in_venv COMMAND...: runs COMMAND in the folder outside, so that no source
# folder is on sys.path (pytest finds pyproject.toml above the tests it is given).
in_venv() {
  "$root/tools/in-root.sh" "$debian_root" /bin/sh -c 'cd "$0" && exec "$@"' "/tmp/${outside##*/}" "$@"
}
# run_suite PYTEST-ARGUMENT...: names the module and PyJWT installed, then runs pytest.
run_suite() {
  in_venv "$venv/bin/python" -c 'import authenticator, jwt, platform
print("module:", authenticator.__file__, "on", platform.machine())
print("PyJWT:", jwt.__version__)' && in_venv "$venv/bin/python" -m pytest "$@"
}

# install_wheels_only MODULE...: with pip, the test tools (requirements) and PyJWT from wheels only,
# at the versions of requirements-free-threaded.lock; then, without dependencies, the stand-in store
# with the leak check's pure-Python bcrypt (bcrypt has no wheel there) and MODULE... (pip's
# arguments). With wheels (a folder) set, for a pip that reaches no index, the tools environment's
# pip first downloads there the pure-Python wheels for CPython $version.
install_wheels_only() {
  local python=${pip[0]} from=() wanted
  wanted=(--only-binary :all: "${requirements[@]}"
    "$(sed -n 's/.*"\(PyJWT>=[0-9.]*\)".*/\1/p' "$root/pyproject.toml")"
    --constraint "$("$root/tools/constraints.sh" --lock "$root/requirements-free-threaded.lock")")
  if [ -n "${wheels:-}" ]; then
    python=$tools
    "$tools" -m pip --disable-pip-version-check -q download --dest "$wheels" --platform any \
      --python-version "${version%t}" --implementation cp "${wanted[@]}"
    from=(--no-index --find-links "$wheels")
  fi
  "${pip[@]}" "${from[@]}" "${wanted[@]}"
  "${pip[@]}" "${from[@]}" --no-deps "$("$root/tools/standin-wheel.sh" "$python")" "$@"
  cp "$root/tests/leaks/bcrypt.py" \
    "$(in_venv "$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')/"
}
