#!/usr/bin/env bash
# check-wheels.sh [WHEEL...]
# Checks repaired wheels (default: every wheel of the module in dist/) with
# `auditwheel show`: each must carry a manylinux tag that its file name
# gives, need no shared library outside that tag's policy, and carry its own
# libcrypto. Prints one line per wheel: its name, size and platform tag.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/tools-venv.sh .venv/tools tools/requirements-wheels.txt
shopt -s nullglob
wheels=("$@")
[ ${#wheels[@]} -gt 0 ] || wheels=(dist/signin_authenticator-*.whl)
if [ ${#wheels[@]} -eq 0 ]; then
  echo "no wheels in dist/; run make wheels" >&2
  exit 1
fi

status=0
for wheel in "${wheels[@]}"; do
  if ! report=$(.venv/tools/bin/auditwheel show --json "$wheel" 2>/dev/null); then
    echo "$wheel: auditwheel show failed" >&2
    .venv/tools/bin/auditwheel show "$wheel" >&2 || true
    status=1
    continue
  fi
  .venv/tools/bin/python - "$wheel" "$report" <<'PY' || status=1
import json
import os
import sys
import zipfile

wheel, report = sys.argv[1], json.loads(sys.argv[2])
name = os.path.basename(wheel)
platform_tags = name[: -len(".whl")].split("-")[-1].split(".")
faults = []
tag = report["overall_tag"]
if not tag.startswith("manylinux_"):
    faults.append(f"platform tag {tag!r} is not a manylinux tag")
if tag not in platform_tags:
    faults.append(f"file name tags {platform_tags} do not hold auditwheel's tag {tag!r}")
if report["external_libs"]:
    faults.append(f"needs shared libraries outside the policy: {sorted(report['external_libs'])}")
for flaw in ("pyfpe", "ucs2", "unsupported_isa"):
    if report[flaw]:
        faults.append(f"auditwheel reports {flaw}")
with zipfile.ZipFile(wheel) as archive:
    files = archive.namelist()
if not any(f.startswith("signin_authenticator.libs/libcrypto") for f in files):
    faults.append("carries no libcrypto")
if "authenticator-stubs/__init__.pyi" not in files:
    faults.append("carries no type stubs")
# The module, its libraries, its stubs and its metadata; never the stand-in
# user store or any other package.
strays = [f for f in files
          if not f.split("/")[0].startswith(("authenticator", "signin_authenticator"))]
if strays:
    faults.append(f"carries files of other packages: {strays}")
if faults:
    for fault in faults:
        print(f"{name}: {fault}", file=sys.stderr)
    sys.exit(1)
size = os.path.getsize(wheel)
print(f"{name}: {size / 1e6:.1f} MB, {tag}, no library outside its policy")
PY
done
exit "$status"
