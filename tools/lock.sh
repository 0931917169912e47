# Sourced (not run) by the scripts that take turns with other runs on a lock
# file: over an entry of the project's cache, an environment, a build folder
# or the system's packages. It gives
#   take_lock FD FILE SECONDS WHAT
# which opens FILE (making its folder) on descriptor FD and takes an
# exclusive lock on it. When another run holds it, it says on standard error
# that it waits for WHAT, and fails the script, naming FILE, once it has
# waited SECONDS. The lock is let go when FD is closed or the script ends.
take_lock() {
  local fd=$1 file=$2 seconds=$3 what=$4 me=${0##*/}
  mkdir -p "$(dirname "$file")"
  eval "exec $fd>\"\$file\""
  flock -n "$fd" && return 0
  echo "$me: waiting for another run: $what (at most $seconds s)" >&2
  flock -w "$seconds" "$fd" || {
    echo "$me: another run has held $file for $seconds s: $what" >&2
    exit 1
  }
}
