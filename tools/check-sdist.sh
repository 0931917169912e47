#!/usr/bin/env bash
# check-sdist.sh PYTHON VENV [SDIST]
# Installs the source distribution (default: the one in dist/) into a new
# virtual environment VENV for PYTHON (removed first), which builds
# the module from it alone, then, from a folder outside the project, imports
# the module and signs a user in and out on the stand-in user store. Fails
# if the sdist holds a file that calls for something it does not hold.
set -euo pipefail
python=$1
venv=$2
root=$(cd "$(dirname "$0")/.." && pwd)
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

rm -rf "$venv"
"$root/tools/make-venv.sh" --python "$python" --venv "$venv" --module "$sdist"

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
