#!/usr/bin/env bash
# tools/vendor-hacl.sh [--update]
#
# Fetches the HACL* SHA-2 sources that third_party/hacl/ holds from where they came:
# CPython's Modules/_hacl/ in Debian's python3.13 source package of the version and .dsc
# checksum named below (tools/apt-source.sh). It compares those files, the license text of
# their header and hacl.env (what the wheels' bill of materials says of them) with the
# committed copies, byte for byte, and fails naming each that differs; --update writes them
# into third_party/hacl/ instead (after the version and checksum here and in its README.md
# are changed). Its private apt folder is under $XDG_CACHE_HOME/signin-authenticator; a
# run waits for another using it at most $AUTHENTICATOR_LOCK_WAIT seconds (600).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tools/apt-source.sh"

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
apt_source_setup "$apt_dir" "${suites[@]}"
cd "$work"
fetch_source "$apt_dir" "$package" "$version $dsc_sha256" src
mkdir -p fetched/src
for file in "${files[@]}"; do
  mkdir -p "fetched/src/$(dirname "$file")"
  cp "src/Modules/_hacl/$file" "fetched/src/$file"
done
# What the wheels' bill of materials says of them: HACL*'s own revision
# (CPython's refresh.sh records it) and the Debian source package.
revision=$(sed -n 's/^expected_hacl_star_rev=\([0-9a-f]\{40\}\)$/\1/p' src/Modules/_hacl/refresh.sh)
[ -n "$revision" ] || { echo "vendor-hacl.sh: no HACL* revision in refresh.sh" >&2; exit 1; }
printf '%s\n' "HACL_REVISION=$revision" "DEBIAN_PACKAGE=$package" "DEBIAN_VERSION=$version" \
  "DEBIAN_SUITE=${suites[0]}" "DSC_SHA256=$dsc_sha256" >fetched/hacl.env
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
# diff names each file that differs, and each that only one side holds.
if ! diff -rq -x README.md fetched "$vendored" >&2; then
  echo "vendor-hacl.sh: third_party/hacl/ is not $package $version's (the files above)" >&2
  exit 1
fi
echo "third_party/hacl/ is byte for byte $package $version's"
