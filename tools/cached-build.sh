# Sourced by the scripts that make interpreters or Debian roots in the user's cache,
# $cache, which other checkouts share.
# cached_build PREFIX DONE SECONDS WHAT COMMAND [ARGUMENT...] makes PREFIX unless
# PREFIX/DONE exists: holding PREFIX.lock (waiting at most SECONDS), it runs COMMAND with
# errexit on in a new folder beside PREFIX, its standard error in a log (whose last lines
# it prints when COMMAND fails), and moves $destdir$PREFIX to PREFIX, complete.
# found VERSION INTERPRETER prints "VERSION INTERPRETER" and, with --into DIR ($into),
# writes INTERPRETER to DIR/NAME/python (record NAME INTERPRETER), NAME being VERSION after
# "$kind-" where $kind is set. named_pythons CHECK WHAT CANDIDATE... finds each CANDIDATE
# (command or path) as X.Y or X.Yt, and fails on the first that CHECK refuses, as not WHAT.
source "$(dirname "${BASH_SOURCE[0]}")/lock.sh"
cache=${XDG_CACHE_HOME:-$HOME/.cache}/signin-authenticator

cached_build() {
  local prefix=$1 done=$2 seconds=$3 what=$4 start status=0
  shift 4
  [ ! -e "$prefix/$done" ] || return 0
  take_lock "$prefix.lock" "$seconds" "making $what in $prefix"
  [ ! -e "$prefix/$done" ] || return 0
  # Holding the lock, no other run is making PREFIX: what is there was left
  # by an interrupted one.
  rm -rf "$prefix" "$prefix".build.*
  echo "making $what in $prefix" >&2
  start=$(date +%s)
  work=$(mktemp -d "$prefix.build.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # errexit holds in the subshell only outside a condition: its status is
  # taken with errexit off around it.
  set +e
  (
    set -e
    cd "$work"
    destdir=$work/destdir
    "$@"
  ) 2>"$work/build.log"
  status=$?
  set -e
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$work/build.log" >&2
    echo "${0##*/}: making $what failed (the log's last lines above)" >&2
    exit 1
  fi
  mv "$work/destdir$prefix" "$prefix"
  rm -rf "$work"
  trap - EXIT
  echo "made $what in $prefix in $(($(date +%s) - start)) s ($(du -sh "$prefix" | cut -f1))" >&2
}

record() {
  [ -n "${into:-}" ] || return 0
  mkdir -p "$into/$1"
  echo "$2" >"$into/$1/python"
}

found() {
  echo "$1 $2"
  echo "found CPython $1${kind:+ on $kind}: $2" >&2
  record "${kind:+$kind-}$1" "$2"
}

named_pythons() {
  local check=$1 what=$2 candidate
  shift 2
  for candidate; do
    if ! "$check" "$candidate"; then
      echo "${0##*/}: $candidate is not $what" >&2
      exit 1
    fi
    found "$("$candidate" -c 'import sys, sysconfig
print("%d.%d" % sys.version_info[:2] + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""))')" \
      "$(command -v "$candidate" || echo "$candidate")"
  done
}
