#!/usr/bin/env bash
# tools/vendor-hacl.sh [--update]
#
# Fetches the HACL* SHA-2 sources that third_party/hacl/ holds from where
# they came: CPython's Modules/_hacl/, in Debian's python3.13 source package
# of the version named below, through an apt configuration of this script's
# own (tools/apt-source.sh; the host's apt sources are left alone). apt checks
# the package's files against the archive's signed index, this script the
# .dsc against the checksum below, and dpkg-source the other files against
# the .dsc. Then it compares every vendored file, and the license text taken
# from their header, with the committed copies, byte for byte, and fails
# naming each one that differs (and third_party/hacl/hacl.env, what the
# wheels' bill of materials says of them); with --update it writes them into
# third_party/hacl/ instead (after changing the version and checksum here and
# in third_party/hacl/README.md).
#
# The private apt folder is under $XDG_CACHE_HOME/signin-authenticator (by
# default ~/.cache/...), used by one run at a time: a run waits for another
# at most AUTHENTICATOR_LOCK_WAIT seconds (600 by default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tools/apt-source.sh"
source "$root/tools/lock.sh"

package=python3.13
version=3.13.15-1
dsc_sha256=4078ff651ea7096e6933f794b854054cda195d600e02ac83306cee524da31b87
suites=(forky trixie)
# The files of Modules/_hacl/ that SHA-512 needs, as they lie there.
files=(
  Hacl_Hash_SHA2.c
  Hacl_Hash_SHA2.h
  Hacl_Streaming_Types.h
  internal/Hacl_Hash_SHA2.h
  python_hacl_namespaces.h
  include/krml/FStar_UInt128_Verified.h
  include/krml/FStar_UInt_8_16_32_64.h
  include/krml/fstar_uint128_struct_endianness.h
  include/krml/internal/target.h
  include/krml/lowstar_endianness.h
  include/krml/types.h
)

update=0
case ${1:-} in
  "") ;;
  --update) update=1 ;;
  -h | --help) sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  *) echo "unknown option: $1 (see tools/vendor-hacl.sh --help)" >&2; exit 2 ;;
esac

"$root/tools/system-deps.sh" dpkg-dev debian-archive-keyring xz-utils >&2
cache=${XDG_CACHE_HOME:-$HOME/.cache}/signin-authenticator
apt_dir=$cache/apt-vendor-source
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(
  take_lock "$apt_dir.lock" "${AUTHENTICATOR_LOCK_WAIT:-600}" "using the apt folder $apt_dir"
  apt_source_setup "$apt_dir" "${suites[@]}"
  apt-get "${apt[@]}" -qq update >&2
  cd "$work"
  if ! apt-get "${apt[@]}" -qq source --download-only "$package=$version" </dev/null >apt.log 2>&1; then
    cat apt.log >&2
    echo "vendor-hacl.sh: $package $version cannot be fetched from $mirror (${suites[*]})" >&2
    exit 1
  fi
)
cd "$work"
dsc=${package}_$version.dsc
if [ "$(sha256sum "$dsc" | cut -d' ' -f1)" != "$dsc_sha256" ]; then
  echo "vendor-hacl.sh: $dsc is not the one vendored (its SHA-256 is not $dsc_sha256)" >&2
  exit 1
fi
# The packager's own signature on the .dsc (whose key is not on this
# machine) is only reported; the checksums in it are checked.
dpkg-source -x "$dsc" src >/dev/null
mkdir -p fetched/src
for file in "${files[@]}"; do
  mkdir -p "fetched/src/$(dirname "$file")"
  cp "src/Modules/_hacl/$file" "fetched/src/$file"
done
# What the wheels' bill of materials says of them: HACL*'s own revision
# (CPython's refresh.sh records it) and the Debian source package.
revision=$(sed -n 's/^expected_hacl_star_rev=\([0-9a-f]\{40\}\)$/\1/p' src/Modules/_hacl/refresh.sh)
[ -n "$revision" ] || { echo "vendor-hacl.sh: no HACL* revision in refresh.sh" >&2; exit 1; }
{
  echo "HACL_REVISION=$revision"
  echo "DEBIAN_PACKAGE=$package"
  echo "DEBIAN_VERSION=$version"
  echo "DEBIAN_SUITE=${suites[0]}"
  echo "DSC_SHA256=$dsc_sha256"
} >fetched/hacl.env
# The license, as the sources' header gives it.
sed -n '1,/^ \*\/$/p' src/Modules/_hacl/Hacl_Hash_SHA2.c | sed '1s|^/\* ||; $d; s/^ \* \{0,1\}//' \
  >fetched/LICENSE

vendored=$root/third_party/hacl
if [ "$update" = 1 ]; then
  rm -rf "$vendored/src"
  mkdir -p "$vendored"
  cp -r fetched/src fetched/LICENSE fetched/hacl.env "$vendored/"
  echo "third_party/hacl/ now holds $package $version's Modules/_hacl/ files"
  exit 0
fi
status=0
for file in LICENSE hacl.env "${files[@]/#/src/}"; do
  if ! cmp -s "fetched/$file" "$vendored/$file"; then
    echo "vendor-hacl.sh: third_party/hacl/$file differs from $package $version's" >&2
    status=1
  fi
done
extra=$(cd "$vendored" && find src -type f | sort | comm -23 - <(printf '%s\n' "${files[@]/#/src/}" | sort))
if [ -n "$extra" ]; then
  echo "vendor-hacl.sh: third_party/hacl/ holds files that $package $version's list does not name: $extra" >&2
  status=1
fi
[ "$status" = 0 ] && echo "third_party/hacl/ is byte for byte $package $version's"
exit "$status"
