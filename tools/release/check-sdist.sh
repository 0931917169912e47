#!/usr/bin/env bash
# check-sdist.sh [--reuse] [--bare] PYTHON VENV
# Checks that dist/'s source distribution holds what the build needs and none
# of the project's own commands, builds the module from it alone (pip's
# isolated build) into VENV, made anew for PYTHON, and from outside the
# project signs a user in and out and checks that it loads no crypto library.
# --reuse: VENV is tools/test-wheel.sh's, where the module replaces the
# wheel's and pip checks what it requires. --bare: the system must have no
# crypto library's headers or packages, so the build shows the sdist needs none.
set -euo pipefail
reuse="" bare=""
[ "${1:-}" != --reuse ] || { reuse=yes; shift; }
[ "${1:-}" != --bare ] || { bare=yes; shift; }
[ $# -eq 2 ] || { echo "usage: check-sdist.sh [--reuse] [--bare] PYTHON VENV" >&2; exit 2; }
python=$1 venv=$(realpath -m "$2")
root=$(cd "$(dirname "$0")/../.." && pwd)
shopt -s nullglob
sdists=("$root"/dist/signin_authenticator-*.tar.gz)
[ ${#sdists[@]} -eq 1 ] || { echo "expected one source distribution in dist/; run make sdist" >&2; exit 1; }
sdist=${sdists[0]}

listing=$(tar -tzf "$sdist")
if grep -E '/(Makefile|tools/|tests/|bench/|examples/)' <<<"$listing"; then
  echo "$sdist holds the project's own commands, which need the whole repository" >&2
  exit 1
fi
for required in pyproject.toml CMakeLists.txt LICENSE README.pypi.md authenticator-stubs/__init__.pyi; do
  grep -q "^signin_authenticator-[^/]*/$required\$" <<<"$listing" ||
    { echo "$sdist lacks $required" >&2; exit 1; }
done

if [ -n "$bare" ]; then
  mapfile -t present < <(dpkg-query -W -f='${Package} ${Status}\n' libssl-dev libsodium-dev \
    libgcrypt20-dev nettle-dev libmbedtls-dev libwolfssl-dev 2>/dev/null | awk '/ installed$/ { print $1 }')
  for header in openssl sodium.h gcrypt.h nettle mbedtls wolfssl; do
    [ ! -e "/usr/include/$header" ] || present+=("/usr/include/$header")
  done
  if [ ${#present[@]} -gt 0 ]; then
    echo "check-sdist.sh --bare: this system has crypto headers (${present[*]})," \
      "so the build cannot show that the sdist needs none" >&2
    exit 1
  fi
  echo "sdist: building on a system with no crypto library's headers"
fi

if [ -n "$reuse" ]; then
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
import pathlib, re, secrets, subprocess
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
loaded = subprocess.run(["ldd", module], capture_output=True, text=True, check=True, timeout=60).stdout
crypto = re.findall(r"^\s*((?:libcrypto|libssl|libsodium)\S*)", loaded, re.MULTILINE)
assert not crypto, f"{module.name} loads {crypto}"
print(f"sdist: built and installed {module.name}; sign-in works")
PY
