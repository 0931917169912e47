# Sourced (not run) by the scripts that fetch a Debian source package with
# `apt-get source` (tools/free-threaded-pythons.sh,
# tools/vendor-hacl.sh). It gives
#   apt_source_setup APT_DIR SUITE...
# which makes a private apt in APT_DIR: its own sources list (deb-src lines of
# SUITE... on the archive that tools/debian-mirror.sh names), lists and
# download folders, so the host's apt sources and state are left alone. It
# sets mirror (that archive's URL) and apt (the options that point apt-get and
# apt-cache at that folder). The caller keeps to one apt at a time on
# APT_DIR: apt would fail at once on another's lock rather than wait.
apt_source_tools=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

apt_source_setup() {
  local apt_dir=$1 suite
  shift
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial"
  mirror=$("$apt_source_tools/debian-mirror.sh")
  for suite in "$@"; do
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main"
  done >"$apt_dir/sources.list.new"
  mv "$apt_dir/sources.list.new" "$apt_dir/sources.list"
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
