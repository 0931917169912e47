# Sourced by the scripts that fetch from Debian's archive:
#   debian_mirror prints the URL of the archive that this machine's apt sources name
#     (not its security or updates suites), or $AUTHENTICATOR_DEBIAN_MIRROR;
#   apt_source_setup APT_DIR SUITE... makes a private apt in APT_DIR (deb-src lines for
#     SUITE... on that archive, its lists fetched once a day), leaving the host's apt alone;
#   newest_source APT_DIR PACKAGE prints "VERSION SHA256" of PACKAGE's newest source
#     there, SHA256 being its .dsc's in the signed index;
#   fetch_source APT_DIR PACKAGE "VERSION SHA256" DIR unpacks that source into DIR, without
#     Debian's patches, once its .dsc is checked (dpkg-source checks the rest against it).
# apt fails at once on another's lock, so runs take turns on APT_DIR.lock, waiting at most
# $AUTHENTICATOR_LOCK_WAIT seconds (600).
source "$(dirname "${BASH_SOURCE[0]}")/lock.sh"
debian_mirror() {
  local targets mirror
  if [ -n "${AUTHENTICATOR_DEBIAN_MIRROR:-}" ]; then
    echo "$AUTHENTICATOR_DEBIAN_MIRROR"
    return 0
  fi
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "no apt here to name a Debian mirror; set AUTHENTICATOR_DEBIAN_MIRROR" >&2
    exit 1
  fi
  # The index targets of both source formats carry each source's URL, suite
  # and, once the lists have been fetched, its Release file's label; before
  # that, the first source of a plain suite name (no -security, -updates).
  targets=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(LABEL)' 'Identifier: Packages' | sort -u)
  mirror=$(awk '$3 == "Debian" { print $1; exit }' <<<"$targets")
  [ -n "$mirror" ] || mirror=$(awk '$2 !~ /-/ { print $1; exit }' <<<"$targets")
  if [ -z "$mirror" ]; then
    echo "apt's sources name no Debian archive; set AUTHENTICATOR_DEBIAN_MIRROR" >&2
    exit 1
  fi
  echo "${mirror%/}"
}

# private_apt APT_DIR PROGRAM ARGUMENT...: apt-get or apt-cache on APT_DIR.
private_apt() {
  local apt_dir=$1 program=$2
  shift 2
  "$program" -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/no-parts" \
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir" \
    -o "Dir::Cache::Archives=$apt_dir/archives" -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=" \
    -o "APT::Sandbox::User=$(id -un)" -o "Acquire::Languages=none" "$@"
}

apt_source_setup() {
  local apt_dir=$1 suite mirror list
  shift
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial"
  mirror=$(debian_mirror)
  # Written under a name of this run's own and renamed into place, so that
  # two runs never rename each other's half.
  list=$(mktemp "$apt_dir/sources.list.XXXXXX")
  for suite in "$@"; do
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main"
  done >"$list"
  chmod 644 "$list"
  mv "$list" "$apt_dir/sources.list"
  if [ -z "$(find "$apt_dir/lists" -maxdepth 1 -name '*_Sources*' -mmin -1440)" ]; then
    (
      take_lock "$apt_dir.lock" "${AUTHENTICATOR_LOCK_WAIT:-600}" "using the apt folder $apt_dir"
      private_apt "$apt_dir" apt-get -qq update >&2
    )
  fi
}

newest_source() {
  local apt_dir=$1 package=$2 sources version sha
  sources=$(private_apt "$apt_dir" apt-cache showsrc "$package") || true
  version=$(sed -n 's/^Version: //p' <<<"$sources" | sort -V | tail -n 1)
  sha=$(awk -v want="$version" '
    /^Package:/ { v = "" } /^Version:/ { v = $2 }
    /^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 }
    on && v == want && $3 ~ /\.dsc$/ { print $1; exit }' <<<"$sources")
  if [ -z "$version" ] || [ -z "$sha" ]; then
    echo "${0##*/}: no $package source package (with its .dsc checksum) in $apt_dir" >&2
    return 1
  fi
  echo "$version $sha"
}

fetch_source() {
  local apt_dir=$1 package=$2 version=${3% *} sha=${3#* } dir=$4 dsc
  dsc=${package}_${version#*:}.dsc
  if ! (
    take_lock "$apt_dir.lock" "${AUTHENTICATOR_LOCK_WAIT:-600}" "using the apt folder $apt_dir"
    private_apt "$apt_dir" apt-get -qq source --download-only "$package=$version" </dev/null >&2
  ); then
    echo "${0##*/}: $package $version cannot be fetched through $apt_dir/sources.list" >&2
    return 1
  fi
  if [ "$(sha256sum "$dsc" | cut -d' ' -f1)" != "$sha" ]; then
    echo "${0##*/}: $dsc is not the one expected (its SHA-256 is not $sha)" >&2
    return 1
  fi
  # The packager's signature on the .dsc (whose key is not on this machine)
  # is only reported; the checksums in it are checked.
  dpkg-source --skip-patches -x "$dsc" "$dir" >/dev/null
}
