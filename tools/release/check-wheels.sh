#!/usr/bin/env bash
# check-wheels.sh [WHEEL...]
# Checks repaired wheels (default: every wheel of the module in dist/):
#   - `auditwheel show` finds it manylinux_2_17 (glibc 2.17) for its
#     architecture, as its file name says, needing no shared library outside
#     that policy; a musllinux wheel musllinux_1_2, auditwheel being run as
#     on the musl that the wheels are built against
#     (tools/release/musl_auditwheel.py);
#   - its extension exports nothing but its entry point, PyInit_authenticator
#     (no symbol of its C++ runtime or of HACL*), and takes from outside
#     nothing but the interpreter's functions and glibc's (its libraries
#     alone, each symbol of them by its GLIBC_ version), or for musl only
#     musl's libc (libc.musl-ARCH.so.1) and of it only symbols that the musl
#     it is built against, Debian bookworm's 1.2.3, exports;
#   - no path of the machine that built it (this checkout's, the cache's,
#     the home folder's) is in its extension;
#   - every member's time stamp is SOURCE_DATE_EPOCH's (by default the last
#     commit's), as tools/release/build-wheels.sh makes them for the wheels to
#     reproduce (tools/release/reproduce.sh builds them twice and compares);
#   - it holds the type stubs and nothing of other packages;
#   - its bill of materials (.dist-info/sboms/) is there, is valid CycloneDX
#     and names what the wheel holds (tools/release/wheel_sbom.py; its own tests,
#     tools/release/tests/, run first, with those of the lock's helpers,
#     tools/tests/).
# Prints one line per wheel: its name, size, platform tag and exports.
set -euo pipefail
cd "$(dirname "$0")/../.."

tools/release/tools-venv.sh .venv/tools tools/release/requirements-wheels.txt
shopt -s nullglob
wheels=("$@")
[ ${#wheels[@]} -gt 0 ] || wheels=(dist/signin_authenticator-*.whl)
if [ ${#wheels[@]} -eq 0 ]; then
  echo "no wheels in dist/; run make wheels" >&2
  exit 1
fi

status=0
.venv/tools/bin/python -m pytest tools/release/tests tools/tests >&2 || status=1
# The musl of each processor that has musllinux wheels here: its libc.so
# (for the symbols) and its Debian version (tools/release/zig-toolchain.sh).
musl=""
for arch in x86_64 aarch64; do
  for wheel in "${wheels[@]}"; do
    case $wheel in *musllinux_*_$arch.whl) ;; *) continue ;; esac
    toolchain=$(tools/release/zig-toolchain.sh "$arch" musl)
    export "CHECK_MUSL_LIBC_$arch=$toolchain/libc/lib/libc.so"
    musl=$(cat "$toolchain/libc/version")
    break
  done
done
export CHECK_MUSL=$musl
export CHECK_PATHS="$PWD ${XDG_CACHE_HOME:-$HOME/.cache} $HOME"
CHECK_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
export CHECK_EPOCH
for wheel in "${wheels[@]}"; do
  auditwheel=(.venv/tools/bin/auditwheel)
  case $wheel in
    *musllinux_*) auditwheel=(.venv/tools/bin/python tools/release/musl_auditwheel.py "$musl") ;;
  esac
  if ! report=$("${auditwheel[@]}" show --json "$wheel" 2>/dev/null); then
    echo "$wheel: auditwheel show failed" >&2
    "${auditwheel[@]}" show "$wheel" >&2 || true
    status=1
    continue
  fi
  .venv/tools/bin/python - "$wheel" "$report" <<'PY' || status=1
import io
import json
import os
import sys
import time
import zipfile

from elftools.elf.elffile import ELFFile

wheel, report = sys.argv[1], json.loads(sys.argv[2])
name = os.path.basename(wheel)
platform_tags = name[: -len(".whl")].split("-")[-1].split(".")
# The file name says which libc the wheel is for; its extension must agree.
musl = any(t.startswith("musllinux_") for t in platform_tags)
family, policy = ("musllinux_", "musllinux_1_2") if musl else ("manylinux_", "manylinux_2_17")
faults = []
tag = report["overall_tag"]
if not tag.startswith(family):
    faults.append(f"platform tag {tag!r} is not a {family[:-1]} tag")
if tag not in platform_tags:
    faults.append(f"file name tags {platform_tags} do not hold auditwheel's tag {tag!r}")
if report["external_libs"]:
    faults.append(f"needs shared libraries outside the policy: {sorted(report['external_libs'])}")
for flaw in ("pyfpe", "ucs2", "unsupported_isa"):
    if report[flaw]:
        faults.append(f"auditwheel reports {flaw}")
with zipfile.ZipFile(wheel) as archive:
    files = archive.namelist()
    # A zip file's times are in steps of two seconds.
    epoch = time.gmtime(int(os.environ["CHECK_EPOCH"]) // 2 * 2)[:6]
    stamped = sorted({info.date_time for info in archive.infolist()} - {epoch})
    if stamped:
        faults.append(f"has members stamped {stamped}, not {epoch} (SOURCE_DATE_EPOCH)")
    extensions = [f for f in files if f.startswith("authenticator.") and f.endswith(".so")]
    if len(extensions) != 1:
        faults.append(f"holds {len(extensions)} extension modules: {extensions}")
    for extension in extensions:
        elf = ELFFile(io.BytesIO(archive.read(extension)))
        arch = {"EM_X86_64": "x86_64", "EM_AARCH64": "aarch64"}.get(elf["e_machine"])
        if tag != f"{policy}_{arch}":
            faults.append(f"platform tag {tag!r}, not {policy} for {arch or elf['e_machine']}")
        symbols = [s for s in elf.get_section_by_name(".dynsym").iter_symbols() if s.name]
        exported = sorted(
            symbol.name
            for symbol in symbols
            if symbol["st_shndx"] != "SHN_UNDEF"
            and symbol["st_info"]["bind"] in ("STB_GLOBAL", "STB_WEAK")
        )
        # Everything else is compiled in (the C++ runtime, HACL*): a symbol
        # that the dynamic linker is left to find is the interpreter's or
        # glibc's, and not one of another library that the process happens
        # to have loaded.
        versions = {}
        needs = elf.get_section_by_name(".gnu.version_r")
        for _, auxiliaries in needs.iter_versions() if needs else ():
            for auxiliary in auxiliaries:
                versions[auxiliary["vna_other"]] = auxiliary.name
        versioned = elf.get_section_by_name(".gnu.version")
        undefined = [
            (index, symbol.name)
            for index, symbol in enumerate(elf.get_section_by_name(".dynsym").iter_symbols())
            if symbol.name and symbol["st_shndx"] == "SHN_UNDEF"
            and not symbol.name.startswith(("Py", "_Py"))
        ]
        if musl:
            # musl versions no symbol: each must be one that the musl the
            # wheel is built against exports, so that it loads there.
            with open(os.environ[f"CHECK_MUSL_LIBC_{arch}"], "rb") as libc_file:
                libc = ELFFile(libc_file)
                exported_by_musl = {
                    s.name for s in libc.get_section_by_name(".dynsym").iter_symbols()
                    if s.name and s["st_shndx"] != "SHN_UNDEF"}
            foreign = sorted(name for _, name in undefined if name not in exported_by_musl)
            if foreign:
                faults.append(f"{extension} needs {foreign}, which musl {os.environ['CHECK_MUSL']} "
                              f"does not export")
        else:
            foreign = sorted(
                name for index, name in undefined
                if not (versioned and versions.get(versioned.get_symbol(index)["ndx"], "")
                        .startswith("GLIBC_")))
            if foreign:
                faults.append(f"{extension} leaves {foreign} to other libraries than glibc")
        if exported != ["PyInit_authenticator"]:
            faults.append(f"{extension} exports {exported}, not only PyInit_authenticator")
        binary = archive.read(extension)
        for path in sorted(set(os.environ["CHECK_PATHS"].split())):
            if path.encode() in binary:
                faults.append(f"{extension} holds the build machine's path {path}")
        needed = [tag.needed for tag in elf.get_section_by_name(".dynamic").iter_tags()
                  if tag.entry.d_tag == "DT_NEEDED"]
        if musl:
            if needed != [f"libc.musl-{arch}.so.1"]:
                faults.append(f"{extension} needs {needed}, not musl's libc.musl-{arch}.so.1 alone")
        else:
            glibc = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
                     "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"}
            if set(needed) - glibc:
                faults.append(f"{extension} needs other libraries than glibc's: {sorted(set(needed) - glibc)}")
if "authenticator-stubs/__init__.pyi" not in files:
    faults.append("carries no type stubs")
# The module, its stubs and its metadata; never the stand-in user store or
# any other package.
strays = [f for f in files
          if not f.split("/")[0].startswith(("authenticator", "signin_authenticator"))]
if strays:
    faults.append(f"carries files of other packages: {strays}")
if faults:
    for fault in faults:
        print(f"{name}: {fault}", file=sys.stderr)
    sys.exit(1)
size = os.path.getsize(wheel)
libraries = "musl's libc alone" if musl else "glibc's libraries alone"
print(f"{name}: {size / 1e3:.0f} KB, {tag}, {libraries}, exports {exported}")
PY
done
.venv/tools/bin/python tools/release/wheel_sbom.py check ${musl:+--musl "$musl"} "${wheels[@]}" || status=1
exit "$status"
