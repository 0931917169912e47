#!/usr/bin/env bash
# Makes sure the Debian packages needed to build the module are installed:
# a C++ compiler and OpenSSL's development files. Extra package names given
# as arguments are checked too. Installs what is missing with apt-get when
# run as root (or through sudo), and otherwise says what to install.
set -euo pipefail

packages=(g++ libssl-dev "$@")
missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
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
echo "installing system packages: ${missing[*]}" >&2
# Another apt-get (another checkout's build, an unattended upgrade) may hold
# dpkg's or the package lists' lock: wait for it, up to ten minutes, rather
# than fail at once.
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
for attempt in $(seq 60); do
  "${apt[@]}" update -qq 2>"${TMPDIR:-/tmp}/system-deps.$$" && break
  if ! grep -q "Could not get lock" "${TMPDIR:-/tmp}/system-deps.$$" || [ "$attempt" -eq 60 ]; then
    cat "${TMPDIR:-/tmp}/system-deps.$$" >&2
    rm -f "${TMPDIR:-/tmp}/system-deps.$$"
    exit 1
  fi
  sleep 10
done
rm -f "${TMPDIR:-/tmp}/system-deps.$$"
"${apt[@]}" install -y -qq "${missing[@]}" >/dev/null
