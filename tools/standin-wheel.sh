#!/usr/bin/env bash
# standin-wheel.sh PYTHON: prints the path of the stand-in user store's
# wheel, built once per version of its source with PYTHON's pip.
#
# The suite installs the store into many environments at once. pip builds a
# local folder in place, in its build/ folder, so two installs from the
# source tree at the same moment trip over each other's files. Every install
# takes this one wheel instead: it is pure Python, so one serves every
# interpreter. It is built from a copy of the source and renamed into place
# complete, so that two builds at once cannot leave half a wheel.
set -euo pipefail
python=$1
root=$(cd "$(dirname "$0")/.." && pwd)
source_dir=$root/userstore/standin
digest=$(cd "$source_dir" && find pyproject.toml kov_meta_auth -type f ! -name '*.pyc' -print0 |
  sort -z | xargs -0 sha256sum | sha256sum | cut -c1-16)
out=$root/build/standin-wheel/$digest
if ! compgen -G "$out/*.whl" >/dev/null; then
  mkdir -p "$root/build/standin-wheel"
  work=$(mktemp -d "$root/build/standin-wheel/build.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  cp -r "$source_dir/pyproject.toml" "$source_dir/kov_meta_auth" "$work/"
  find "$work" -name __pycache__ -prune -exec rm -rf {} +
  "$python" -m pip --disable-pip-version-check -q wheel --no-deps --wheel-dir "$work/dist" "$work" >&2
  # Another build that got there first has left the same wheel.
  mv -T "$work/dist" "$out" 2>/dev/null || compgen -G "$out/*.whl" >/dev/null
fi
compgen -G "$out/*.whl" | head -n1
