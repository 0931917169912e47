# Sourced (not run) by the scripts that fetch a Debian source package with
# `apt-get source` (tools/free-threaded-pythons.sh, tools/musl-pythons.sh,
# tools/vendor-hacl.sh). It gives
#   apt_source_setup APT_DIR SUITE...
# which makes a private apt in APT_DIR: its own sources list (deb-src lines of
# SUITE... on the archive that tools/debian-mirror.sh names), lists and
# download folders, so the host's apt sources and state are left alone. It
# sets mirror (that archive's URL) and apt (the options that point apt-get and
# apt-cache at that folder). The caller keeps to one apt at a time on
# APT_DIR: apt would fail at once on another's lock rather than wait.
# Then newest_source and fetch_source (below) find and unpack a package's
# source through such a folder, each taking APT_DIR.lock (tools/lock.sh,
# which the caller sources) around apt.
apt_source_tools=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

apt_source_setup() {
  local apt_dir=$1 suite
  shift
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial"
  mirror=$("$apt_source_tools/debian-mirror.sh")
  # Written under a name of this run's own, then renamed into place, so that
  # two runs setting up the same folder never rename each other's half.
  local list
  list=$(mktemp "$apt_dir/sources.list.XXXXXX")
  for suite in "$@"; do
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main"
  done >"$list"
  chmod 644 "$list"
  mv "$list" "$apt_dir/sources.list"
  apt_options_for "$apt_dir"
}

# apt_options_for APT_DIR: sets apt to the options that point apt-get and
# apt-cache at the private apt APT_DIR.
apt_options_for() {
  local apt_dir=$1
  apt=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/no-parts"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir"
    -o "Dir::Cache::Archives=$apt_dir/archives"
    -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
    -o "APT::Sandbox::User=$(id -un)"
    -o "Acquire::Languages=none"
  )
}

# newest_source APT_DIR PACKAGE: "VERSION SHA256" of PACKAGE's newest source
# in the private apt APT_DIR (set up by apt_source_setup, whose `apt` it
# uses), the checksum being its .dsc's in the signed index, so that it
# changes when the package is rebuilt under the same version. The lists are
# fetched once a day, one run at a time (on APT_DIR.lock).
newest_source() {
  local apt_dir=$1 package=$2 version sha
  apt_options_for "$apt_dir"
  if [ -z "$(find "$apt_dir/lists" -maxdepth 1 -name '*_Sources*' -mmin -1440 2>/dev/null)" ]; then
    (
      take_lock "$apt_dir.lock" 600 "using the apt folder $apt_dir"
      apt-get "${apt[@]}" -qq update >&2
    )
  fi
  version=$(apt-cache "${apt[@]}" showsrc "$package" | sed -n 's/^Version: //p' | sort -V | tail -n 1)
  sha=$(apt-cache "${apt[@]}" showsrc "$package" | awk -v want="$version" '
    /^Package:/ { v = "" } /^Version:/ { v = $2 }
    /^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 }
    on && v == want && $3 ~ /\.dsc$/ { print $1; exit }')
  if [ -z "$version" ] || [ -z "$sha" ]; then
    echo "${0##*/}: no $package source package (with its .dsc checksum) in $apt_dir" >&2
    return 1
  fi
  echo "$version $sha"
}

# fetch_source APT_DIR PACKAGE VERSION DIR: unpacks that source package into
# DIR (of the current folder), without Debian's patches, one run at a time
# on APT_DIR (apt fails at once on another's lock rather than wait).
fetch_source() {
  local apt_dir=$1 package=$2 version=$3 dir=$4
  apt_options_for "$apt_dir"
  (
    take_lock "$apt_dir.lock" 600 "using the apt folder $apt_dir"
    apt-get "${apt[@]}" -qq source --download-only "$package=$version" >&2
  )
  # The packager's own signature on the .dsc (whose key is not on this
  # machine) is only reported; the checksums in it are checked.
  dpkg-source --skip-patches -x "${package}_${version#*:}.dsc" "$dir" >/dev/null
}
