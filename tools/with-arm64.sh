#!/usr/bin/env bash
# with-arm64.sh COMMAND [ARGUMENT...]
# Runs COMMAND with this machine able to run aarch64 programs: QEMU's user
# mode emulator (Debian's qemu-user-static, with binfmt-support) registered
# with the kernel for aarch64 executables, so that a Debian arm64 root's
# programs run in it (tools/in-root.sh) as if they were native. Does nothing
# more where aarch64 programs already run. Afterwards undoes what it did:
# the registration it enabled and the binfmt_misc file system it mounted.
# Runs of it wait for each other. Needs root.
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

# One run at a time: a second one would find the emulator registered, and
# the first would take the registration away under it when done.
exec 9>/tmp/signin-authenticator-arm64.lock
flock 9

mounted=no
enabled=no
undo() {
  if [ "$enabled" = yes ]; then update-binfmts --disable qemu-aarch64 >/dev/null || true; fi
  if [ "$mounted" = yes ]; then umount "$binfmt" || true; fi
}
trap undo EXIT
if [ ! -e "$binfmt/status" ]; then
  mount -t binfmt_misc binfmt_misc "$binfmt"
  mounted=yes
fi
if [ ! -e "$binfmt/qemu-aarch64" ] || ! grep -qx enabled "$binfmt/qemu-aarch64"; then
  update-binfmts --enable qemu-aarch64 >/dev/null
  enabled=yes
fi
# The emulator is opened when it is registered ("fix binary"), so it works
# inside a root that lacks it. Its default processor has pointer
# authentication, which it computes the slow way (QARMA) at every signed
# return: Debian's newer arm64 builds sign every function's return address,
# and run 10 to 20 times slower for it. Without the feature, those
# instructions are no-ops (as on any processor older than ARMv8.3).
export QEMU_CPU=${QEMU_CPU:-max,pauth=off}
"$@"
