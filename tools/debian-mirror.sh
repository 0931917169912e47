#!/usr/bin/env bash
# Prints the URL of the Debian archive that this machine's own apt sources
# name (the main archive, not its security or updates suites), for the
# scripts that fetch Debian packages or sources with an apt configuration of
# their own. $AUTHENTICATOR_DEBIAN_MIRROR, when set, is used instead.
set -euo pipefail

if [ -n "${AUTHENTICATOR_DEBIAN_MIRROR:-}" ]; then
  echo "$AUTHENTICATOR_DEBIAN_MIRROR"
  exit 0
fi
if ! command -v apt-get >/dev/null 2>&1; then
  echo "no apt here to name a Debian mirror; set AUTHENTICATOR_DEBIAN_MIRROR" >&2
  exit 1
fi
# apt reads both source formats (sources.list lines and deb822 .sources);
# its index targets carry each source's URL, suite and, once the lists have
# been fetched, the label of its Release file.
targets=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(LABEL)' 'Identifier: Packages' | sort -u)
mirror=$(awk '$3 == "Debian" { print $1; exit }' <<<"$targets")
# Before the first `apt-get update` there are no labels: the first source of
# a plain suite name (no -security, -updates, -backports).
[ -n "$mirror" ] || mirror=$(awk '$2 !~ /-/ { print $1; exit }' <<<"$targets")
if [ -z "$mirror" ]; then
  echo "apt's sources name no Debian archive; set AUTHENTICATOR_DEBIAN_MIRROR" >&2
  exit 1
fi
echo "${mirror%/}"
