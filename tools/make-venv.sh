#!/usr/bin/env bash
# make-venv.sh --python PYTHON --venv DIR [--requirements FILE]... [--pin REQUIREMENT]...
#              [--build-dir DIR] [--pip-option OPTION]... [--module SPEC | --no-module]
#
# The one way the project makes a virtual environment. Creates (or reuses) a
# virtual environment in DIR for PYTHON, installs the packages of each
# requirements FILE, then builds and installs the module and the stand-in
# user store into it: the module from the source tree, or from SPEC (a
# source distribution, say) with --module; with --no-module, neither the
# module nor the stand-in (an environment for the project's tools). The
# module's build directory (relative to the project; by default the
# environment's own, build/module-NAME for DIR .venv/NAME) is kept, so that a
# second run only recompiles what changed. Each --pip-option goes to the module's install,
# for example --config-settings=cmake.build-type=Debug.
#
# Every install takes its versions from the lock (requirements.lock, as
# constraints: tools/constraints.sh), so a requirement's range, the stand-in's
# bcrypt and the module's PyJWT resolve to the lock's pins. A --pin (for
# example PyJWT==2.15.1) is installed with the requirements, in place of the
# lock's pin of that package.
#
# Each of the three installs (the requirements, the stand-in, the module)
# leaves a stamp in DIR: a digest of what it installed from (the requirements
# files; the stand-in's sources; the module's sources, its build settings and
# the pip options) and of the lock. An install whose stamp matches is skipped,
# so a second run with nothing changed calls pip not at all, and one after the
# lock changed installs again.
set -euo pipefail

usage() {
  sed -n '2,3p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

python=""
venv=""
build_dir=""
requirements=()
pins=()
pip_options=()
module=""
with_module=1
while [ $# -gt 0 ]; do
  case $1 in
    --python) python=${2:?}; shift 2 ;;
    --venv) venv=${2:?}; shift 2 ;;
    --requirements) requirements+=("${2:?}"); shift 2 ;;
    --pin) pins+=("${2:?}"); shift 2 ;;
    --build-dir) build_dir=${2:?}; shift 2 ;;
    --pip-option) pip_options+=("${2:?}"); shift 2 ;;
    --module) module=${2:?}; shift 2 ;;
    --no-module) with_module=0; shift ;;
    *) echo "make-venv.sh: unknown argument '$1'" >&2; usage ;;
  esac
done
[ -n "$python" ] && [ -n "$venv" ] || usage
root=$(cd "$(dirname "$0")/.." && pwd)

if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv"
fi
pip=("$venv/bin/python" -m pip --disable-pip-version-check -q)
if [ -z "$build_dir" ]; then
  build_dir=build/module-$(basename "$venv")
fi

# digest WORD... FILE-OR-FOLDER...: of the words, then of every file's path
# and content.
digest() {
  local words=$1
  shift
  {
    echo "$words"
    if [ $# -gt 0 ]; then
      (cd "$root" && find "$@" -type f -not -path '*/__pycache__/*' -print0 | sort -z |
        xargs -0 sha256sum)
    fi
  } | sha256sum | cut -d' ' -f1
}
constraints=$("$root/tools/constraints.sh" ${pins[@]+"${pins[@]}"})
lock_digest=$(sha256sum "$root/requirements.lock" | cut -d' ' -f1)
# install NAME DIGEST PIP-ARGUMENTS...: pip install with the lock's pins,
# unless the stamp NAME holds DIGEST and the lock's digest; then the stamp is
# written.
install() {
  local stamp=$venv/.stamp-$1 want="$2 lock $lock_digest"
  shift 2
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    return
  fi
  rm -f "$stamp"
  "${pip[@]}" install --constraint "$constraints" "$@"
  echo "$want" >"$stamp"
}

if [ ${#requirements[@]} -gt 0 ] || [ ${#pins[@]} -gt 0 ]; then
  relative=()
  for file in ${requirements[@]+"${requirements[@]}"}; do
    relative+=("$(realpath --relative-to="$root" "$file")")
  done
  # A stamp for each set of requirements files and pins: an environment may
  # take several sets, from several callers.
  words="${relative[*]} ${pins[*]}"
  install "requirements-$(echo "$words" | sha256sum | cut -c1-12)" \
    "$(digest "$words" ${relative[@]+"${relative[@]}"})" \
    ${relative[@]+"${relative[@]/#/--requirement=$root/}"} ${pins[@]+"${pins[@]}"}
fi
[ "$with_module" = 1 ] || exit 0
standin=$("$root/tools/standin-wheel.sh" "$venv/bin/python")
install standin "$(basename "$(dirname "$standin")")" "$standin"
if [ -n "$module" ]; then
  install module "$(sha256sum "$module" | cut -d' ' -f1)" "${pip_options[@]}" "$module"
else
  install module "$(digest "$build_dir ${pip_options[*]}" pyproject.toml CMakeLists.txt authenticator \
    authenticator-stubs)" --config-settings="build-dir=$root/$build_dir" "${pip_options[@]}" "$root"
fi
