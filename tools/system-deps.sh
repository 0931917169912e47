#!/usr/bin/env bash
# Makes sure the Debian packages needed to build the module are installed:
# a C++ and C compiler. Extra package names given
# as arguments are checked too. Installs what is missing with apt-get when
# run as root (or through sudo), and otherwise says what to install.
set -euo pipefail

packages=(g++ gcc "$@")
missing_packages() {
  missing=()
  for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
}
missing_packages
[ ${#missing[@]} -eq 0 ] && exit 0

if ! command -v apt-get >/dev/null 2>&1; then
  echo "missing system packages: ${missing[*]} (install them with your system's package manager)" >&2
  exit 1
fi
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "missing system packages: ${missing[*]}; run: apt-get install ${missing[*]}" >&2
  exit 1
fi
# Steps that run side by side install one at a time, and another run of apt
# on this machine is waited for rather than failed on; both waits are
# bounded. Once it is this run's turn, what an earlier one installed is no
# longer missing.
if [ ${#sudo[@]} -eq 0 ]; then
  source "$(dirname "$0")/lock.sh"
  take_lock /tmp/signin-authenticator-apt.lock 900 "installing system packages"
  missing_packages
  [ ${#missing[@]} -eq 0 ] && exit 0
fi
apt=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
echo "installing system packages: ${missing[*]}" >&2
# apt-get update does not wait for the package lists' lock: try again while
# another run holds it, for up to ten minutes.
log=$(mktemp)
for attempt in $(seq 60); do
  "${sudo[@]}" "${apt[@]}" update -qq 2>"$log" && break
  if ! grep -q "Could not get lock" "$log" || [ "$attempt" -eq 60 ]; then
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
  sleep 10
done
rm -f "$log"
"${sudo[@]}" "${apt[@]}" install -y -qq "${missing[@]}" >/dev/null
