# Sourced by the scripts that take turns with other checkouts' runs on an
# entry of the user's cache or on the machine's own state (apt, the
# emulator's registration). `take_lock FILE SECONDS WHAT` opens FILE on a
# descriptor of its own, left in $lock_fd, and locks it exclusively; while
# another run holds it, it says it waits for WHAT, and fails the script once
# it has waited SECONDS. The lock goes with the descriptor or the script.
take_lock() {
  local file=$1 seconds=$2 what=$3 me=${0##*/}
  mkdir -p "$(dirname "$file")"
  exec {lock_fd}>"$file"
  flock -n "$lock_fd" && return 0
  echo "$me: waiting for another run: $what (at most $seconds s)" >&2
  flock -w "$seconds" "$lock_fd" || {
    echo "$me: another run has held $file for $seconds s: $what" >&2
    exit 1
  }
}
