#!/usr/bin/env bash
# Prints one line "VERSION INTERPRETER [ROOT]" for each supported CPython
# found, and on standard error which versions were found and which were
# skipped. ROOT, where it is given, is the Debian root the interpreter runs in
# (tools/in-root.sh ROOT INTERPRETER ... runs it).
#
# Where to look, in this order:
#   - $AUTHENTICATOR_PYTHONS, a space-separated list of interpreters to use
#     instead of searching (commands on PATH or paths);
#   - pythonX.Y on PATH;
#   - pyenv's installed versions, where pyenv is installed;
#   - for 3.14 and 3.15 (the versions in $AUTHENTICATOR_ROOT_VERSIONS), Debian
#     sid's packages in a Debian root (tools/debian-root.sh), made once and
#     kept in the user's cache; that needs root on a machine with apt, and
#     AUTHENTICATOR_DEBIAN_ROOT=no turns it off.
# Set $AUTHENTICATOR_VERSIONS (for example "3.10 3.13") to look for fewer.
#
# With --first it prints only the path of the first interpreter found on this
# machine itself (3.10 where there is one), or fails saying that none was
# found. With --any it prints every line, or fails saying that none was found.
# With --all it prints every line, and fails if any version looked for was
# not found, naming each with the reason: `make test` tests every version it
# looks for, and leaving one out takes a setting that says so
# (AUTHENTICATOR_VERSIONS, or AUTHENTICATOR_PYTHONS).
set -u

versions=${AUTHENTICATOR_VERSIONS:-"3.10 3.11 3.12 3.13 3.14 3.15"}
root_versions=${AUTHENTICATOR_ROOT_VERSIONS:-"3.14 3.15"}
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" = "--any" ]; then
  found=$("$0")
  if [ -z "$found" ]; then
    echo "no supported CPython ($versions) found; set AUTHENTICATOR_PYTHONS" >&2
    exit 1
  fi
  echo "$found"
  exit 0
fi

all=no
[ "${1:-}" = "--all" ] && all=yes

if [ "${1:-}" = "--first" ]; then
  # The whole list first: cutting the pipe short would end this script with
  # SIGPIPE.
  found=$(AUTHENTICATOR_DEBIAN_ROOT=no "$0" 2>/dev/null)
  if [ -z "$found" ]; then
    echo "no supported CPython ($versions) found; set AUTHENTICATOR_PYTHONS" >&2
    exit 1
  fi
  sed -n '1s/^[^ ]* \([^ ]*\).*/\1/p' <<<"$found"
  exit 0
fi

version_of() {
  "$@" -c 'import sys; print("%d.%d" % sys.version_info[:2]) if sys.implementation.name == "cpython" else None' 2>/dev/null
}

# The Debian root that holds 3.14 and 3.15 with what the project's commands
# need of them there (their headers and venv, the 3.15 debug build for the
# leak check, a compiler and CMake, valgrind for the benchmarks'
# instruction counts; no crypto library, which the sdist's check there
# relies on), made at its first use.
# Sets $root_dir to it, or where it cannot be had, says why in $no_root (in
# this shell, not a command substitution's, so that it is tried once).
root_dir=""
no_root=""
debian_root() {
  [ -z "$root_dir" ] || return 0
  [ -z "$no_root" ] || return 1
  if [ "${AUTHENTICATOR_DEBIAN_ROOT:-}" = no ]; then
    no_root="Debian roots are turned off (AUTHENTICATOR_DEBIAN_ROOT=no)"
  elif [ "$(id -u)" -ne 0 ]; then
    no_root="making a Debian root needs root"
  elif ! command -v apt-get >/dev/null 2>&1; then
    no_root="making a Debian root needs apt"
  elif root_dir=$("$here/debian-root.sh" --suite sid \
    python3.14-dev python3.14-venv python3.15-dev python3.15-venv python3.15-dbg \
    g++ cmake make valgrind ca-certificates); then
    return 0
  else
    root_dir=""
    no_root="the Debian root could not be made (tools/debian-root.sh's errors are above)"
  fi
  return 1
}

# Each version looked for and not found, with the reason.
missing=()
report_missing() {
  [ "$all" = yes ] && [ ${#missing[@]} -gt 0 ] || return 0
  echo "interpreters that make test looks for and could not get:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  echo "install them, or leave them out by naming the ones to test:" \
    "AUTHENTICATOR_VERSIONS=\"3.10 3.13\" (or AUTHENTICATOR_PYTHONS=\"python3.10 ...\")" >&2
  exit 1
}

if [ -n "${AUTHENTICATOR_PYTHONS:-}" ]; then
  for candidate in $AUTHENTICATOR_PYTHONS; do
    found=$(version_of "$candidate")
    if [ -n "$found" ]; then
      echo "$found $(command -v "$candidate" || echo "$candidate")"
      echo "found CPython $found: $candidate" >&2
    else
      echo "skipped $candidate: not a working CPython interpreter" >&2
      missing+=("$candidate: not a working CPython interpreter (from AUTHENTICATOR_PYTHONS)")
    fi
  done
  report_missing
  exit 0
fi

for version in $versions; do
  chosen=""
  # A pyenv shim is on PATH for every installed version but only runs the
  # active ones, so each candidate is asked for its version.
  if command -v "python$version" >/dev/null 2>&1 && [ "$(version_of "python$version")" = "$version" ]; then
    chosen=$(command -v "python$version")
    if command -v pyenv >/dev/null 2>&1 && [[ "$chosen" == "$(pyenv root)/shims/"* ]]; then
      chosen=$("python$version" -c 'import sys; print(sys.executable)')
    fi
  elif command -v pyenv >/dev/null 2>&1; then
    installed=$(pyenv versions --bare 2>/dev/null | grep -E "^$version(\.[0-9]+)?$" | sort -V | tail -n 1)
    if [ -n "$installed" ]; then
      candidate="$(pyenv root)/versions/$installed/bin/python$version"
      [ "$(version_of "$candidate")" = "$version" ] && chosen=$candidate
    fi
  fi
  if [ -n "$chosen" ]; then
    echo "$version $chosen"
    echo "found CPython $version: $chosen" >&2
  elif [[ " $root_versions " == *" $version "* ]]; then
    # The root is made once; a second version in it finds it made.
    if debian_root; then
      root=$root_dir
      if [ "$(version_of "$here/in-root.sh" "$root" "python$version")" = "$version" ]; then
        echo "$version python$version $root"
        echo "found CPython $version: python$version in the Debian root $root" >&2
        continue
      fi
      reason="not on PATH or through pyenv, and python$version does not run in the Debian root $root"
    else
      reason="not on PATH or through pyenv, and $no_root"
    fi
    echo "skipped CPython $version: $reason" >&2
    missing+=("CPython $version: $reason")
  else
    echo "skipped CPython $version: not found on PATH or through pyenv" >&2
    missing+=("CPython $version: not found on PATH or through pyenv")
  fi
done
report_missing
