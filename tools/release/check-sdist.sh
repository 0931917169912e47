#!/usr/bin/env bash
# check-sdist.sh [--reuse] PYTHON VENV [SDIST]
# Installs the source distribution (default: the one in dist/) into a new
# virtual environment VENV for PYTHON (removed first), which builds
# the module from it alone, then, from a folder outside the project, imports
# the module and signs a user in and out on the stand-in user store. Fails
# if the sdist holds a file that calls for something it does not hold.
#
# With --reuse, VENV is an environment made before for PYTHON (the one that
# tools/test-wheel.sh tested the wheel in): the module built from the sdist
# replaces the one installed there, and pip checks that what the sdist
# requires is installed. The build itself runs in pip's isolated build
# environment either way, from the sdist alone.
set -euo pipefail
reuse=no
if [ "${1:-}" = --reuse ]; then
  reuse=yes
  shift
fi
python=$1
venv=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
case $venv in /*) ;; *) venv=$root/$venv ;; esac
shopt -s nullglob
if [ -n "${3:-}" ]; then sdists=("$3"); else sdists=("$root"/dist/signin_authenticator-*.tar.gz); fi
if [ ${#sdists[@]} -ne 1 ]; then
  echo "expected one source distribution in dist/; run make sdist" >&2
  exit 1
fi
sdist=${sdists[0]}

# The project's own commands are not part of the sdist, and nothing in it
# may name them.
listing=$(tar -tzf "$sdist")
if grep -E '/(Makefile|tools/|tests/|bench/|examples/)' <<<"$listing"; then
  echo "$sdist holds the project's own commands, which need the whole repository" >&2
  exit 1
fi
for required in pyproject.toml CMakeLists.txt LICENSE README.pypi.md authenticator-stubs/__init__.pyi; do
  grep -q "^signin_authenticator-[^/]*/$required\$" <<<"$listing" || {
    echo "$sdist lacks $required" >&2
    exit 1
  }
done

if [ "$reuse" = yes ]; then
  [ -x "$venv/bin/python" ] || { echo "check-sdist.sh --reuse: no environment at $venv" >&2; exit 1; }
  "$root/tools/make-venv.sh" --python "$python" --venv "$venv" --module "$sdist" \
    --pip-option --force-reinstall --pip-option --no-deps
  "$venv/bin/python" -m pip --disable-pip-version-check check
else
  rm -rf "$venv"
  "$root/tools/make-venv.sh" --python "$python" --venv "$venv" --module "$sdist"
fi

outside=$(mktemp -d)
trap 'rm -rf "$outside"' EXIT
cd "$outside"
"$venv/bin/python" - <<'PY'
import pathlib
import secrets

import authenticator
from kov_meta_auth.user import User


class Users(User):
    bcrypt_rounds = 4


class SignIn(authenticator.LocalAuthenticator):
    user_engine = Users
    key = secrets.token_urlsafe(64)


Users.add("alice", "correct horse battery staple")
token = SignIn.authenticate({"username": "alice", "password": "correct horse battery staple",
                             "state": "/home"}, {"scope": "mail"})
assert SignIn.parse_callback({"token": token}) == ("alice", {"scope": "mail"}, "/home")
assert SignIn.authenticate({"username": "alice", "password": "wrong"}, {}) == ""
module = pathlib.Path(authenticator.__file__)
assert (module.parent / "authenticator-stubs" / "__init__.pyi").is_file(), "no type stubs installed"
print(f"sdist: built and installed {module.name}; sign-in works")
PY
