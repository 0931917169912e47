#!/usr/bin/env bash
# with-arm64.sh COMMAND [ARGUMENT...]
# Runs COMMAND with this machine able to run aarch64 programs: QEMU's user
# mode emulator (Debian's qemu-user-static, with binfmt-support) registered
# with the kernel for aarch64 executables, so that a Debian arm64 root's
# programs run in it (tools/in-root.sh) as if they were native. Does nothing
# more where aarch64 programs already run. Needs root.
#
# The registration is the whole machine's, and runs of this script share it:
# each run holds a shared lock on the users' lock file
# (/tmp/signin-authenticator-arm64.users; $AUTHENTICATOR_ARM64_LOCKS.users
# where that is set) for as long as its command runs, and the changes are undone only by the last run to finish
# (the one that gets that lock alone), and only what the first of them did:
# the registration it enabled and the binfmt_misc file system it mounted. A
# registration that was there before is never undone. Setting up and
# clearing up take turns on a second lock, held for seconds; its wait is
# bounded.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: with-arm64.sh COMMAND [ARGUMENT...]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
binfmt=/proc/sys/fs/binfmt_misc

if [ "$(uname -m)" = aarch64 ]; then
  exec "$@"
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "with-arm64.sh: registering the aarch64 emulator needs root" >&2
  exit 1
fi
"$here/system-deps.sh" qemu-user-static binfmt-support >&2

locks=${AUTHENTICATOR_ARM64_LOCKS:-/tmp/signin-authenticator-arm64}
users=$locks.users
setup=$locks.setup
# What the current users' first run changed, for the last one to undo.
changes=$locks.changes

source "$here/lock.sh"
take_setup() {
  take_lock "$setup" 120 "setting up or clearing up the emulator"
  setup_fd=$lock_fd
}

take_setup
exec {users_fd}>"$users"
if flock -x -n "$users_fd"; then
  # No other run is using the emulator: what is missing now is this run's
  # to set up, and the last run's to undo. The list is added to, never
  # started afresh: what it holds was done by an earlier run that could not
  # undo it (it was killed), and is undone with the rest.
  if [ ! -e "$binfmt/status" ]; then
    mount -t binfmt_misc binfmt_misc "$binfmt"
    echo mounted >>"$changes"
  fi
  if [ ! -e "$binfmt/qemu-aarch64" ] || ! grep -qx enabled "$binfmt/qemu-aarch64"; then
    update-binfmts --enable qemu-aarch64 >/dev/null
    echo enabled >>"$changes"
  fi
fi
# Held shared from here on. No run can be clearing up while this one holds
# the setup lock, so this never waits.
flock -s "$users_fd"
exec {setup_fd}>&-

finish() {
  local status=$?
  take_setup
  # Let go of this run's share, then see whether any other run holds one.
  exec {users_fd}>&-
  exec {users_fd}>"$users"
  if flock -x -n "$users_fd"; then
    if grep -qx enabled "$changes" 2>/dev/null; then update-binfmts --disable qemu-aarch64 >/dev/null || true; fi
    if grep -qx mounted "$changes" 2>/dev/null; then umount "$binfmt" || true; fi
    rm -f "$changes"
  fi
  exit "$status"
}
trap finish EXIT

# The emulator is opened when it is registered ("fix binary"), so it works
# inside a root that lacks it. Its default processor has pointer
# authentication, which it computes the slow way (QARMA) at every signed
# return: Debian's newer arm64 builds sign every function's return address,
# and run 10 to 20 times slower for it. Without the feature, those
# instructions are no-ops (as on any processor older than ARMv8.3).
export QEMU_CPU=${QEMU_CPU:-max,pauth=off}
# The command does not inherit the locks: only this run counts as a user.
"$@" 8>&- 9>&-
