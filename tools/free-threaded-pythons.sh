#!/usr/bin/env bash
# free-threaded-pythons.sh [--build | --tsan]
#
# Free-threaded CPython (the "t" builds, with no GIL) for the free-threading
# checks (tools/free-threaded-check.sh).
#
# With no argument it prints one line "VERSION INTERPRETER" for each
# free-threaded interpreter, and on standard error what it found:
#   - $AUTHENTICATOR_FT_PYTHONS, a space-separated list of interpreters to
#     use instead of searching (commands on PATH or paths);
#   - python3.13t, python3.14t and python3.15t on PATH, then in pyenv's
#     installed versions (uv and pyenv name them so);
#   - for 3.13 where none is found, the one this script builds (--build).
#     AUTHENTICATOR_FT_BUILD=no turns the build off.
# Set $AUTHENTICATOR_FT_VERSIONS (for example "3.13") to look for fewer.
#
# --build prints the path of a python3.13t built here with
# `./configure --disable-gil`, building it on first use; --tsan the same for
# a build that also has `--with-thread-sanitizer` (ThreadSanitizer).
#
# Debian has no free-threaded package, so both are built from Debian's
# `python3.13` source package (the newest of forky's and trixie's), fetched by
# `apt-get source` through an apt configuration of this script's own, as
# tools/vendor-hacl.sh fetches the HACL* sources. apt checks the files against the
# archive's signed index, and dpkg-source checks them against the .dsc. The
# tree is the upstream one that the package carries, without Debian's own
# patches: those fit the interpreter into Debian's layout (dist-packages,
# multiarch paths, ensurepip turned off so that venv makes no pip), which an
# interpreter in a folder of its own does not want.
#
# Each build is cached under $XDG_CACHE_HOME/signin-authenticator/python-ft
# (by default ~/.cache/...), in a folder named after everything that goes into
# it: the source package's version and checksum, the configure options, the C
# compiler and the build recipe below. It is made in a temporary folder beside
# it and renamed into place, so an unfinished build never lands there. Two runs
# at once take turns on a lock per build (bounded by
# $AUTHENTICATOR_FT_BUILD_WAIT seconds, 3600 by default), and the second
# reuses what the first made. Builds use $AUTHENTICATOR_JOBS jobs (default:
# the number of processors).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/apt-source.sh"
source "$here/lock.sh"
source "$here/cached-build.sh"
cache=${XDG_CACHE_HOME:-$HOME/.cache}/signin-authenticator
series=3.13
suites=(forky trixie)

is_free_threaded() {
  "$@" -c 'import sys, sysconfig
raise SystemExit(not (sys.implementation.name == "cpython"
                      and sysconfig.get_config_var("Py_GIL_DISABLED") == 1))' 2>/dev/null
}

# What a build is made with. Its text is part of the cache key (declare -f),
# so a change here makes a new build, and a change elsewhere in this script
# does not. Runs in the unpacked source tree; $prefix is where the build is
# to live, $destdir where it is installed meanwhile.
#
# CPython's own test suite and its test modules are left out: nothing here
# runs them. With $compile_python set (the plain build, for the
# ThreadSanitizer one), that interpreter compiles the installed standard
# library's byte code in place of the one being built: under ThreadSanitizer
# the compiling took most of the build's time, and an interpreter of the same
# source and options writes the same byte code.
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

# The apt of this script's own: its sources list, lists and download folders.
apt_setup() {
  apt_dir=$cache/apt-python-ft-source
  apt_source_setup "$apt_dir" "${suites[@]}"
}

# build_in_work [CONFIGURE-OPTION...]: in the work folder of install_cached,
# fetches the source and builds it into $destdir.
build_in_work() {
  fetch_source "$apt_dir" "$package" "$version" src
  cd src
  jobs=${AUTHENTICATOR_JOBS:-$(nproc)}
  build_recipe "$@"
  echo "$version" >"$destdir$prefix/debian-version"
}

build() {
  local flavour=$1
  local -a extra=()
  [ "$flavour" = tsan ] && extra=(--with-thread-sanitizer)
  "$here/system-deps.sh" dpkg-dev debian-archive-keyring make xz-utils pkg-config \
    libffi-dev zlib1g-dev libbz2-dev liblzma-dev libsqlite3-dev libreadline-dev \
    libncurses-dev uuid-dev >&2
  mkdir -p "$cache/python-ft"
  apt_setup
  local package=python$series version sha
  read -r version sha < <(newest_source "$apt_dir" "$package") || exit 1
  local compiler key name
  compiler=$(cc --version 2>/dev/null | head -n 1)
  key=$(printf '%s\n' "$version" "$sha" "$flavour" "${extra[*]}" "$compiler" "$(declare -f build_recipe)" |
    sha256sum | cut -c1-16)
  name=$(sed 's/-[^-]*$//' <<<"$version")t
  [ "$flavour" = tsan ] && name+=-tsan
  prefix=$cache/python-ft/$name-$key
  local interpreter=$prefix/bin/python${series}t
  if [ ! -x "$interpreter" ]; then
    take_lock "$prefix.lock" "${AUTHENTICATOR_FT_BUILD_WAIT:-3600}" "building $name in $prefix"
  fi
  if [ ! -x "$interpreter" ]; then
    local compile_python=""
    [ "$flavour" = plain ] || compile_python=$("$0" --build)
    echo "building CPython $name from Debian's $package $version (${extra[*]:-no sanitizer})" >&2
    install_cached "$prefix" "$name" build_in_work "${extra[@]}"
  fi
  # A ThreadSanitizer interpreter is checked only by what it is built as:
  # running it here would report the interpreter's own races.
  if [ "$flavour" = plain ] && ! is_free_threaded "$interpreter"; then
    echo "free-threaded-pythons.sh: $interpreter is not a free-threaded build" >&2
    exit 1
  fi
  echo "$interpreter"
}

case "${1:-}" in
  --build)
    build plain
    exit 0
    ;;
  --tsan)
    build tsan
    exit 0
    ;;
  "") ;;
  *)
    echo "usage: free-threaded-pythons.sh [--build | --tsan]" >&2
    exit 2
    ;;
esac

if [ -n "${AUTHENTICATOR_FT_PYTHONS:-}" ]; then
  for candidate in $AUTHENTICATOR_FT_PYTHONS; do
    if is_free_threaded "$candidate"; then
      found=$("$candidate" -c 'import sys; print("%d.%dt" % sys.version_info[:2])')
      echo "$found $(command -v "$candidate" || echo "$candidate")"
      echo "found CPython $found: $candidate" >&2
    else
      echo "skipped $candidate: not a free-threaded CPython" >&2
    fi
  done
  exit 0
fi

for version in ${AUTHENTICATOR_FT_VERSIONS:-3.13 3.14 3.15}; do
  chosen=""
  if command -v "python${version}t" >/dev/null 2>&1 && is_free_threaded "python${version}t"; then
    chosen=$("python${version}t" -c 'import sys; print(sys.executable)')
  elif command -v pyenv >/dev/null 2>&1; then
    # pyenv names a free-threaded install 3.13.1t (or 3.14t-dev and so on).
    for installed in $(pyenv versions --bare 2>/dev/null | grep -E "^$version(\.[0-9]+)?t" | sort -rV); do
      candidate="$(pyenv root)/versions/$installed/bin/python${version}t"
      if is_free_threaded "$candidate"; then
        chosen=$candidate
        break
      fi
    done
  fi
  if [ -z "$chosen" ] && [ "$version" = "$series" ] && [ "${AUTHENTICATOR_FT_BUILD:-}" != no ]; then
    chosen=$("$0" --build) || chosen=""
  fi
  if [ -n "$chosen" ]; then
    echo "${version}t $chosen"
    echo "found CPython ${version}t: $chosen" >&2
  else
    echo "skipped CPython ${version}t: not found on PATH or through pyenv" >&2
  fi
done
