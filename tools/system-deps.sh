#!/usr/bin/env bash
# system-deps.sh [PACKAGE...]
# Makes sure that the Debian packages for building the module (g++, gcc) and the PACKAGEs named
# are installed: installs what is missing with apt-get as root (or through sudo), and otherwise
# says what to install. As root, installs take turns with every checkout's on this machine (at
# most 15 minutes), and apt-get update waits up to ten minutes for another apt's lock.
set -euo pipefail

packages=(g++ gcc "$@")
missing_packages() {
  missing=()
  for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
}
missing_packages
[ ${#missing[@]} -eq 0 ] && exit 0

if ! command -v apt-get >/dev/null 2>&1; then
  echo "missing system packages: ${missing[*]} (install them with your system's package manager)" >&2
  exit 1
fi
sudo=()
if [ "$(id -u)" -eq 0 ]; then
  source "$(dirname "$0")/lock.sh"
  take_lock /tmp/signin-authenticator-apt.lock 900 "installing system packages"
  # What the run before this one installed is no longer missing.
  missing_packages
  [ ${#missing[@]} -eq 0 ] && exit 0
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "missing system packages: ${missing[*]}; run: apt-get install ${missing[*]}" >&2
  exit 1
fi
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
echo "installing system packages: ${missing[*]}" >&2
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for attempt in $(seq 60); do
  "${apt[@]}" update -qq 2>"$log" && break
  if ! grep -q "Could not get lock" "$log" || [ "$attempt" -eq 60 ]; then
    cat "$log" >&2
    exit 1
  fi
  sleep 10
done
"${apt[@]}" install -y -qq "${missing[@]}" >/dev/null
