#!/usr/bin/env bash
# find-pythons.sh [--first | --any | --all] [--into DIR]
#
# Finds the supported CPython interpreters and prints one line
# "VERSION INTERPRETER [ROOT]" for each, saying on standard error what it
# found and skipped. ROOT is the Debian root the interpreter runs in
# (tools/in-root.sh ROOT INTERPRETER ...). Where it looks, in order:
#   - $AUTHENTICATOR_PYTHONS, interpreters to use instead of searching;
#   - pythonX.Y on PATH, then pyenv's installed versions;
#   - for the versions in $AUTHENTICATOR_ROOT_VERSIONS ("3.14 3.15"), Debian
#     sid's packages in a Debian root (tools/debian-root.sh, kept in the
#     user's cache; needs root and apt; AUTHENTICATOR_DEBIAN_ROOT=no turns it
#     off).
# $AUTHENTICATOR_VERSIONS ("3.10 ... 3.15") sets the versions looked for.
#
# --first prints only the path of the first one on this machine itself (3.10
# where there is one); --any fails when none is found; --all fails naming
# each version looked for and not found. --into DIR also records each one as
# DIR/VERSION/python and DIR/VERSION/root (empty when it runs here).
set -euo pipefail

versions=${AUTHENTICATOR_VERSIONS:-"3.10 3.11 3.12 3.13 3.14 3.15"}
root_versions=${AUTHENTICATOR_ROOT_VERSIONS:-"3.14 3.15"}
here=$(cd "$(dirname "$0")" && pwd)
mode="" into=""
while [ $# -gt 0 ]; do
  case $1 in
    --first | --any | --all) mode=$1; shift ;;
    --into) into=${2:?--into needs a folder}; shift 2 ;;
    *) echo "usage: find-pythons.sh [--first | --any | --all] [--into DIR]" >&2; exit 2 ;;
  esac
done
none="no supported CPython ($versions) found; set AUTHENTICATOR_PYTHONS"

version_of() {
  "$@" -c 'import sys; print("%d.%d" % sys.version_info[:2]) if sys.implementation.name == "cpython" else None' \
    2>/dev/null || true
}

# found VERSION INTERPRETER [ROOT]: prints and records one interpreter.
count=0
found() {
  echo "$1 $2${3:+ $3}"
  echo "found CPython $1: $2${3:+ in the Debian root $3}" >&2
  count=$((count + 1))
  if [ -n "$into" ]; then
    mkdir -p "$into/$1"
    echo "$2" >"$into/$1/python"
    echo "${3:-}" >"$into/$1/root"
  fi
}
missing=()
skipped() {
  echo "skipped $1: $2" >&2
  missing+=("$1: $2")
}

if [ "$mode" = --first ]; then
  while read -r _ python; do
    echo "$python"
    exit 0
  done < <(AUTHENTICATOR_DEBIAN_ROOT=no "$0" 2>/dev/null)
  echo "$none" >&2
  exit 1
fi

# The Debian root of 3.14 and 3.15, with what the project's commands need
# there (headers, venv, the 3.15 debug build for the leak check, a compiler
# and CMake, valgrind; no crypto library, which the sdist's check relies on),
# made at its first use and tried once.
root_dir="" no_root=""
debian_root() {
  [ -z "$root_dir$no_root" ] || { [ -n "$root_dir" ]; return; }
  if [ "${AUTHENTICATOR_DEBIAN_ROOT:-}" = no ]; then
    no_root="Debian roots are turned off (AUTHENTICATOR_DEBIAN_ROOT=no)"
  elif [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    no_root="making a Debian root needs root and apt"
  elif ! root_dir=$("$here/debian-root.sh" --suite sid python3.14-dev python3.14-venv \
    python3.15-dev python3.15-venv python3.15-dbg g++ cmake make valgrind ca-certificates); then
    root_dir="" no_root="the Debian root could not be made (tools/debian-root.sh's errors are above)"
  fi
  [ -n "$root_dir" ]
}

if [ -n "${AUTHENTICATOR_PYTHONS:-}" ]; then
  for candidate in $AUTHENTICATOR_PYTHONS; do
    version=$(version_of "$candidate")
    if [ -n "$version" ]; then
      found "$version" "$(command -v "$candidate" || echo "$candidate")"
    else
      skipped "$candidate" "not a working CPython interpreter (from AUTHENTICATOR_PYTHONS)"
    fi
  done
else
  for version in $versions; do
    chosen=""
    # A pyenv shim runs only the active versions: each candidate is asked.
    if [ "$(version_of "python$version")" = "$version" ]; then
      chosen=$("python$version" -c 'import sys; print(sys.executable)')
    elif command -v pyenv >/dev/null 2>&1; then
      installed=$(pyenv versions --bare 2>/dev/null | grep -E "^$version(\.[0-9]+)?$" | sort -V | tail -n 1 || true)
      candidate="$(pyenv root)/versions/$installed/bin/python$version"
      [ -z "$installed" ] || [ "$(version_of "$candidate")" != "$version" ] || chosen=$candidate
    fi
    if [ -n "$chosen" ]; then
      found "$version" "$chosen"
    elif [[ " $root_versions " != *" $version "* ]]; then
      skipped "CPython $version" "not found on PATH or through pyenv"
    elif ! debian_root; then
      skipped "CPython $version" "not on PATH or through pyenv, and $no_root"
    elif [ "$(version_of "$here/in-root.sh" "$root_dir" "python$version")" = "$version" ]; then
      found "$version" "python$version" "$root_dir"
    else
      skipped "CPython $version" "not on PATH or through pyenv, and does not run in the Debian root $root_dir"
    fi
  done
fi

if [ "$mode" = --all ] && [ ${#missing[@]} -gt 0 ]; then
  echo "interpreters that make test looks for and could not get:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  echo "install them, or leave them out by naming the ones to test:" \
    "AUTHENTICATOR_VERSIONS=\"3.10 3.13\" (or AUTHENTICATOR_PYTHONS=\"python3.10 ...\")" >&2
  exit 1
fi
if [ "$mode" = --any ] && [ "$count" -eq 0 ]; then
  echo "$none" >&2
  exit 1
fi
