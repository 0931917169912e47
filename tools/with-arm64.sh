#!/usr/bin/env bash
# with-arm64.sh COMMAND [ARGUMENT...]
# Runs COMMAND with QEMU's user-mode emulator (Debian's qemu-user-static and
# binfmt-support) registered with the kernel for aarch64 executables, so that
# the programs of a Debian arm64 root (tools/in-root.sh) run as if native. On
# an aarch64 machine it just runs COMMAND. Needs root. The emulator is opened
# when it is registered ("fix binary"), so it works in roots that lack it.
#
# Runs in several checkouts share the registration. Each holds a shared lock
# on $AUTHENTICATOR_ARM64_LOCKS.users (/tmp/signin-authenticator-arm64.users)
# while COMMAND runs. The first one sets up what is missing (the binfmt_misc
# mount, the registration) and notes it in .changes; the last one to finish
# (the one that then gets that lock alone) undoes just that. Setting up and
# clearing up take turns on .setup, with bounded waits.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: with-arm64.sh COMMAND [ARGUMENT...]" >&2; exit 2; }
# Marks the command's environment for the scripts that run themselves under this one.
export AUTHENTICATOR_WITH_ARM64=yes
[ "$(uname -m)" != aarch64 ] || exec "$@"
if [ "$(id -u)" -ne 0 ]; then
  echo "with-arm64.sh: registering the aarch64 emulator needs root" >&2
  exit 1
fi
here=$(cd "$(dirname "$0")" && pwd)
"$here/system-deps.sh" qemu-user-static binfmt-support >&2
source "$here/lock.sh"
locks=${AUTHENTICATOR_ARM64_LOCKS:-/tmp/signin-authenticator-arm64}
binfmt=/proc/sys/fs/binfmt_misc

take_lock "$locks.setup" 120 "setting up or clearing up the emulator"
exec {users_fd}>"$locks.users"
if flock -x -n "$users_fd"; then
  # No other run uses the emulator. .changes is only added to: what it holds
  # already was done by a run killed before it could undo it.
  if [ ! -e "$binfmt/status" ]; then
    mount -t binfmt_misc binfmt_misc "$binfmt"
    echo mounted >>"$locks.changes"
  fi
  if ! grep -qsx enabled "$binfmt/qemu-aarch64"; then
    update-binfmts --enable qemu-aarch64 >/dev/null
    echo enabled >>"$locks.changes"
  fi
fi
# Nobody clears up while this run holds .setup, so this does not wait.
flock -w 60 -s "$users_fd" || { echo "with-arm64.sh: could not share $locks.users" >&2; exit 1; }
exec {lock_fd}>&-

finish() {
  local status=$?
  take_lock "$locks.setup" 120 "setting up or clearing up the emulator"
  # Let go of this run's share, then see whether any other run holds one.
  exec {users_fd}>&-
  exec {users_fd}>"$locks.users"
  if flock -x -n "$users_fd"; then
    if grep -qsx enabled "$locks.changes"; then update-binfmts --disable qemu-aarch64 >/dev/null || true; fi
    if grep -qsx mounted "$locks.changes"; then umount "$binfmt" || true; fi
    rm -f "$locks.changes"
  fi
  exit "$status"
}
trap finish EXIT

# The emulator's default processor has pointer authentication, which it
# computes the slow way at every signed return: Debian's newer arm64 builds
# sign every one and run 10 to 20 times slower for it. Without the feature
# those instructions are no-ops, as on processors before ARMv8.3.
export QEMU_CPU=${QEMU_CPU:-max,pauth=off}
# Only this run counts as a user, not what the command leaves behind.
"$@" {users_fd}>&-
