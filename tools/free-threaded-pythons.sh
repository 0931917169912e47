#!/usr/bin/env bash
# free-threaded-pythons.sh [--build | --tsan] [--into DIR]
#
# Free-threaded CPython (no GIL). With no option it prints "VERSION INTERPRETER" for each
# one found: those that $AUTHENTICATOR_FT_PYTHONS names (commands or paths; it fails on one
# that is not free-threaded), or else python3.13t, 3.14t and 3.15t ($AUTHENTICATOR_FT_VERSIONS
# for fewer) on PATH, then among pyenv's, and for 3.13 the one --build makes
# (AUTHENTICATOR_FT_BUILD=no: none). --build prints the path of a python3.13t built here
# (--disable-gil) from Debian's python3.13 source, the upstream tree without Debian's
# patches (tools/apt-source.sh); --tsan that of one also built --with-thread-sanitizer.
# --into DIR writes each path to DIR/NAME/python too, NAME being VERSION (3.13t-tsan for
# --tsan). Builds are cached under $XDG_CACHE_HOME/signin-authenticator/python-ft, keyed by
# what goes into them (tools/cached-build.sh); a run waits for another's at most
# $AUTHENTICATOR_FT_BUILD_WAIT s (3600). They use $AUTHENTICATOR_JOBS jobs (the processors).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/apt-source.sh"
source "$here/cached-build.sh"
series=3.13

is_free_threaded() {
  "$@" -c 'import sys, sysconfig
raise SystemExit(not (sys.implementation.name == "cpython"
                      and sysconfig.get_config_var("Py_GIL_DISABLED") == 1))' 2>/dev/null
}

# pyenv_pythons VERSION: pyenv's free-threaded installs of VERSION, newest first (pyenv
# names them 3.13.1t, 3.14t-dev and so on).
pyenv_pythons() {
  command -v pyenv >/dev/null 2>&1 || return 0
  pyenv versions --bare 2>/dev/null | grep -E "^$1(\.[0-9]+)?t" | sort -rV |
    sed "s|.*|$(pyenv root)/versions/&/bin/python$1t|"
}

# Its text is part of the cache key (declare -f). No test modules: nothing here runs them.
# $compile_python (the plain build, for the ThreadSanitizer one) compiles the standard
# library to byte code: under ThreadSanitizer that took most of the build's time.
build_recipe() {
  local -a options=(--prefix="$prefix" --disable-gil --with-ensurepip=no --disable-test-modules "$@")
  local -a install=()
  CFLAGS="-g" ./configure -q "${options[@]}" >&2
  make -s -j"$jobs" >&2
  if [ -n "${compile_python:-}" ]; then
    sed -i 's|\$(PYTHON_FOR_BUILD) -Wi \$(DESTDIR)\$(LIBDEST)/compileall\.py|$(COMPILE_PYTHON) -Wi $(DESTDIR)$(LIBDEST)/compileall.py|' Makefile
    if [ "$(grep -c -F '$(COMPILE_PYTHON) -Wi' Makefile)" -ne 2 ]; then
      echo "free-threaded-pythons.sh: the Makefile's two byte-code steps were not found" >&2
      return 1
    fi
    install=(COMPILE_PYTHON="$compile_python -E")
  fi
  make -s install DESTDIR="$destdir" "${install[@]}" >&2
}

build_in_work() {
  fetch_source "$apt_dir" "$package" "$latest" src
  cd src
  jobs=${AUTHENTICATOR_JOBS:-$(nproc)}
  [ "$flavour" = plain ] || compile_python=$("$here/free-threaded-pythons.sh" --build)
  build_recipe "$@"
  echo "$version" >"$destdir$prefix/debian-version"
}

# build plain|tsan: sets $interpreter to that build, making it if need be.
build() {
  local flavour=$1 package=python$series apt_dir=$cache/apt-python-ft-source latest version sha key name
  local -a extra=()
  [ "$flavour" = tsan ] && extra=(--with-thread-sanitizer)
  "$here/system-deps.sh" dpkg-dev debian-archive-keyring make xz-utils pkg-config \
    libffi-dev zlib1g-dev libbz2-dev liblzma-dev libsqlite3-dev libreadline-dev \
    libncurses-dev uuid-dev >&2
  apt_source_setup "$apt_dir" forky trixie
  latest=$(newest_source "$apt_dir" "$package")
  read -r version sha <<<"$latest"
  key=$(printf '%s\n' "$version" "$sha" "$flavour" "${extra[*]}" "$(cc --version 2>/dev/null | head -n 1)" \
    "$(declare -f build_recipe)" | sha256sum | cut -c1-16)
  name=${version%-*}t
  [ "$flavour" = plain ] || name+=-tsan
  prefix=$cache/python-ft/$name-$key
  cached_build "$prefix" "bin/python${series}t" "${AUTHENTICATOR_FT_BUILD_WAIT:-3600}" \
    "CPython $name from Debian's $package $version (${extra[*]:-no sanitizer})" build_in_work "${extra[@]}"
  interpreter=$prefix/bin/python${series}t
  # A ThreadSanitizer build is checked only by how it is built: running it
  # here would report the interpreter's own races.
  if [ "$flavour" = plain ] && ! is_free_threaded "$interpreter"; then
    echo "free-threaded-pythons.sh: $interpreter is not a free-threaded build" >&2
    exit 1
  fi
}

mode=list suffix="" into=""
while [ $# -gt 0 ]; do
  case $1 in
    --build) mode=plain; shift ;;
    --tsan) mode=tsan suffix=-tsan; shift ;;
    --into) into=${2:?--into needs a folder}; shift 2 ;;
    *) echo "usage: free-threaded-pythons.sh [--build | --tsan] [--into DIR]" >&2; exit 2 ;;
  esac
done

if [ "$mode" != list ]; then
  build "$mode"
  record "${series}t$suffix" "$interpreter"
  echo "$interpreter"
  exit 0
fi

[ -z "$into" ] || rm -rf "$into"/3.*t
if [ -n "${AUTHENTICATOR_FT_PYTHONS:-}" ]; then
  named_pythons is_free_threaded "a free-threaded CPython" $AUTHENTICATOR_FT_PYTHONS
  exit 0
fi
for version in ${AUTHENTICATOR_FT_VERSIONS:-3.13 3.14 3.15}; do
  chosen=""
  for candidate in "python${version}t" $(pyenv_pythons "$version"); do
    if is_free_threaded "$candidate"; then
      chosen=$("$candidate" -c 'import sys; print(sys.executable)')
      break
    fi
  done
  if [ -z "$chosen" ] && [ "$version" = "$series" ] && [ "${AUTHENTICATOR_FT_BUILD:-}" != no ]; then
    chosen=$("$here/free-threaded-pythons.sh" --build) || chosen=""
  fi
  if [ -n "$chosen" ]; then
    found "${version}t" "$chosen"
  else
    echo "skipped CPython ${version}t: not found on PATH or through pyenv" >&2
  fi
done
