# Sourced (not run) by the scripts that build an interpreter into the
# project's cache (tools/free-threaded-pythons.sh, tools/musl-pythons.sh).
# It gives
#   install_cached PREFIX WHAT COMMAND [ARGUMENT...]
# which runs COMMAND in a new folder beside PREFIX, with $work (that folder)
# and $destdir (where `make install DESTDIR=` is to put it) set and errexit
# on, its standard error in a log; then moves what it installed under
# $destdir$PREFIX to PREFIX, so that PREFIX appears only once complete. When
# COMMAND fails it prints the log's last lines and fails the script. The
# caller holds PREFIX's lock.
install_cached() {
  local prefix=$1 what=$2 start status=0
  shift 2
  start=$(date +%s)
  work=$(mktemp -d "$(dirname "$prefix")/build.XXXXXX")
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
    echo "${0##*/}: the build of $what failed (its last lines above)" >&2
    exit 1
  fi
  rm -rf "$prefix"
  mv "$work/destdir$prefix" "$prefix"
  rm -rf "$work"
  trap - EXIT
  echo "built $what in $prefix in $(($(date +%s) - start)) s ($(du -sh "$prefix" | cut -f1))" >&2
}
