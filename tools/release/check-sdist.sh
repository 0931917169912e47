#!/usr/bin/env bash
# check-sdist.sh [--reuse] [--bare] PYTHON VENV [SDIST]
# Installs the source distribution (default: the one in dist/) into a new
# virtual environment VENV for PYTHON (removed first), which builds
# the module from it alone, then, from a folder outside the project, imports
# the module and signs a user in and out on the stand-in user store. Fails
# if the sdist holds a file that calls for something it does not hold, or if
# the extension built from it loads a crypto library of the system.
#
# With --reuse, VENV is an environment made before for PYTHON (the one that
# tools/test-wheel.sh tested the wheel in): the module built from the sdist
# replaces the one installed there, and pip checks that what the sdist
# requires is installed. The build itself runs in pip's isolated build
# environment either way, from the sdist alone.
#
# With --bare, the system must have no crypto library's headers (nor their
# Debian packages), so that the build shows that the sdist needs a C and C++
# compiler and the interpreter's headers alone: tools/run-tests.sh asks it
# in the Debian root of 3.14 and 3.15, which holds none.
set -euo pipefail
reuse=no
bare=no
while [ $# -gt 0 ]; do
  case $1 in
    --reuse) reuse=yes; shift ;;
    --bare) bare=yes; shift ;;
    *) break ;;
  esac
done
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

if [ "$bare" = yes ]; then
  present=()
  for package in libssl-dev libsodium-dev libgcrypt20-dev nettle-dev libmbedtls-dev libwolfssl-dev; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      present+=("$package")
    fi
  done
  for header in /usr/include/openssl /usr/include/sodium.h /usr/include/gcrypt.h /usr/include/nettle \
    /usr/include/mbedtls /usr/include/wolfssl; do
    [ ! -e "$header" ] || present+=("$header")
  done
  if [ ${#present[@]} -gt 0 ]; then
    echo "check-sdist.sh --bare: this system has crypto headers (${present[*]})," \
      "so the build cannot show that the sdist needs none" >&2
    exit 1
  fi
  echo "sdist: building on a system with no crypto library's headers"
fi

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
import subprocess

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
# The HMAC is compiled in: the extension loads no crypto library.
loaded = subprocess.run(["ldd", str(module)], capture_output=True, text=True, check=True,
                        timeout=60).stdout
crypto = [line.split()[0] for line in loaded.splitlines()
          if line.split() and line.split()[0].startswith(("libcrypto", "libssl", "libsodium"))]
assert not crypto, f"{module.name} loads {crypto}"
print(f"sdist: built and installed {module.name}; sign-in works")
PY
