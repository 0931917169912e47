"""The bill of materials of the module's wheels (CycloneDX 1.6, JSON), and the check of a wheel.

``write`` makes a wheel's document (PEP 770: CMakeLists.txt installs it in ``.dist-info/sboms/``):
the package, the HACL* compiled in (third_party/hacl/hacl.env), Zig's libc++, a musllinux wheel's
Debian musl, and Zig. ``check --epoch SOURCE_DATE_EPOCH [WHEEL...]`` (by default dist/'s wheels)
holds each wheel against auditwheel's policy, the exports and imports the extension may have, this
machine's paths, the time stamps, RECORD and the document ``write`` makes for the wheel.
"""

import argparse
import base64
import datetime
import difflib
import email.parser
import hashlib
import io
import json
import os
import re
import subprocess
import sys
import uuid
import zipfile
from pathlib import Path

from cyclonedx.schema import SchemaVersion
from cyclonedx.validation.json import JsonStrictValidator
from elftools.elf.elffile import ELFFile

DOCUMENT = "signin_authenticator.cdx.json"
MUSL_SUITE = "bookworm"  # whose musl-dev the musllinux wheels are built against
ROOT = Path(__file__).resolve().parents[2]
ARCHES = {"EM_X86_64": "x86_64", "EM_AARCH64": "aarch64"}
GLIBC = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
         "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"}


def _library(name: str, version: str, ref: str, license: str = "MIT", **more) -> dict:
    """A component, its fields sorted as CycloneDX's own tools write them."""
    fields = dict(type="library", name=name, version=version, licenses=[{"expression": license}], **more)
    return dict(sorted({"bom-ref": ref, **fields}.items()))


def _debian(**fields: str) -> list[dict[str, str]]:
    return [{"name": f"debian:{key.replace('_', '-')}", "value": value}
            for key, value in sorted(fields.items())]


def make(*, name: str, version: str, wheel_tag: str, hacl: dict[str, str],
         zig_version: str, compiler_version: str, epoch: int, musl: str | None = None) -> dict:
    """The document; COMPILER_VERSION is `zig cc --version`'s first line, MUSL the Debian version
    of a musllinux wheel's musl (None for a manylinux one)."""
    found = re.search(r"clang version (\d+\.\d+\.\d+)", compiler_version)
    if not found:
        raise ValueError(f"no clang version in {compiler_version!r}")
    llvm, revision = found.group(1), hacl["HACL_REVISION"]
    purl, hacl_purl = f"pkg:pypi/{name}@{version}", f"pkg:github/hacl-star/hacl-star@{revision}"
    parts = [
        _library("hacl-star", revision, hacl_purl, purl=hacl_purl,
                 description=f"HACL*'s SHA-512, as CPython's Modules/_hacl/ holds it, taken from "
                             f"Debian's {hacl['DEBIAN_PACKAGE']} source package and compiled into "
                             f"the extension, its symbols hidden",
                 properties=_debian(source_package=hacl["DEBIAN_PACKAGE"], suite=hacl["DEBIAN_SUITE"],
                                    source_version=hacl["DEBIAN_VERSION"], dsc_sha256=hacl["DSC_SHA256"])),
        _library("libc++", llvm, "llvm-libc++", "Apache-2.0 WITH LLVM-exception",
                 description="LLVM's C++ standard library, as Zig builds it"
                             + (" against musl" if musl else "") + ", linked into the extension")]
    if musl:
        parts.append(_library(
            "musl", musl.split("-")[0], "musl", purl=f"pkg:deb/debian/musl@{musl}",
            properties=_debian(source_package="musl", source_version=musl, suite=MUSL_SUITE),
            description=f"the C library that the extension and its libc++ are built against "
                        f"(the headers and libc.so of Debian {MUSL_SUITE}'s musl-dev {musl}); "
                        f"the system's musl, this release or a later one, provides it at run time"))
    refs = sorted(part["bom-ref"] for part in parts)
    serial = uuid.uuid5(uuid.NAMESPACE_URL, "\n".join(
        [purl, wheel_tag, hacl_purl, llvm, zig_version, str(epoch)] + ([musl] if musl else [])))
    tool = f"the compiler and linker of the extension (clang and LLD {llvm})"
    zig = dict(sorted({"bom-ref": "zig", "description": tool, "name": "zig", "type": "application",
                       "version": zig_version}.items()))
    return {
        "components": parts,
        "dependencies": sorted([{"ref": ref} for ref in refs] + [{"dependsOn": refs, "ref": name}],
                               key=lambda dependency: dependency["ref"]),
        "metadata": {
            "component": _library(name, version, name, purl=purl,
                                  properties=[{"name": "python:wheel-tag", "value": wheel_tag}]),
            "timestamp": datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).isoformat(),
            "tools": {"components": [zig]}},
        "serialNumber": f"urn:uuid:{serial}",
        "version": 1,
        "$schema": "http://cyclonedx.org/schema/bom-1.6.schema.json",
        "bomFormat": "CycloneDX",
        "specVersion": "1.6",
    }


def read_env(path: str | Path) -> dict[str, str]:
    """The KEY=VALUE lines of third_party/hacl/hacl.env (tools/vendor-hacl.sh)."""
    return dict(line.split("=", 1) for line in Path(path).read_text().splitlines() if "=" in line)


def _tags(wheel: Path) -> tuple[str, str, list[str]]:
    """The interpreter, ABI and platform tags of a wheel's file name."""
    parts = wheel.name.removesuffix(".whl").split("-")
    if len(parts) < 5 or not wheel.name.endswith(".whl"):
        raise SystemExit(f"{wheel}: not a wheel's file name")
    return parts[-3], parts[-2], parts[-1].split(".")


def _read(wheel: Path) -> tuple[list[zipfile.ZipInfo], dict[str, bytes], str]:
    """The wheel's members, their contents, and its extension module's name (ValueError: none)."""
    with zipfile.ZipFile(wheel) as archive:
        infos, files = archive.infolist(), {name: archive.read(name) for name in archive.namelist()}
    names = [n for n in files if n.startswith("authenticator.") and n.endswith(".so") and "/" not in n]
    if len(names) != 1:
        raise ValueError(f"holds {len(names)} extension modules: {names}")
    return infos, files, names[0]


def faults(wheel: Path, build: dict, musl: str | None = None):
    """What is wrong with the wheel's document, held against the one that `make` gives for the
    wheel from BUILD (make's hacl, zig_version, compiler_version and epoch) and, for a
    musllinux wheel, the Debian version of its musl MUSL; nothing if it is right."""
    _, files, extension = _read(wheel)
    dist_info = sorted({n.split("/")[0] for n in files if n.split("/")[0].endswith(".dist-info")})
    if len(dist_info) != 1:
        yield f"has {len(dist_info)} .dist-info folders"
        return
    path = f"{dist_info[0]}/sboms/{DOCUMENT}"
    if path not in files:
        yield f"carries no bill of materials {path}"
        return
    data, revision = files[path], build["hacl"]["HACL_REVISION"]
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    if f"{path},sha256={digest},{len(data)}" not in files[f"{dist_info[0]}/RECORD"].decode().splitlines():
        yield f"{path} is not in RECORD with its own digest"
    # "HACL* REVISION" (auth_hacl_version), which the module links in.
    built = sorted({m.decode() for m in re.findall(rb"HACL\* ([0-9a-f]{40})\0", files[extension])})
    if built != [revision]:
        yield f"{extension} holds HACL* {built}, not the vendored {revision}"
    try:
        error = JsonStrictValidator(SchemaVersion.V1_6).validate_str(data.decode())
    except ValueError as not_json:
        error = not_json
    if error is not None:
        yield f"{path} is not valid CycloneDX 1.6: {error}"
        return
    metadata = email.parser.Parser().parsestr(files[f"{dist_info[0]}/METADATA"].decode())
    name, version = metadata["Name"], metadata["Version"]
    if not wheel.name.startswith(f"{name.replace('-', '_')}-{version}-"):
        yield f"is not named for its metadata's {name} {version}"
    python, abi, platforms = _tags(wheel)
    musllinux = any(platform.startswith("musllinux_") for platform in platforms)
    if musllinux and musl is None:
        yield "is a musllinux wheel, and no musl is given to hold its document against"
        return
    arch = ARCHES.get(ELFFile(io.BytesIO(files[extension]))["e_machine"])
    want = make(name=name, version=version, wheel_tag=f"{python}-{abi}-linux_{arch}",
                musl=musl if musllinux else None, **build)
    got = json.loads(data)
    if got != want:
        lines = [json.dumps(document, indent=1, sort_keys=True).splitlines() for document in (want, got)]
        diff = difflib.unified_diff(*lines, "what write makes for it", path, lineterm="")
        yield "is not the document that write makes for this wheel:\n" + "\n".join(diff)


def _dynamic_symbols(elf: ELFFile) -> tuple[list[str], dict[int, str]]:
    """The symbols that ELF exports, and those it needs by their .dynsym index."""
    symbols = list(elf.get_section_by_name(".dynsym").iter_symbols())
    exported = sorted(s.name for s in symbols if s.name and s["st_shndx"] != "SHN_UNDEF"
                      and s["st_info"]["bind"] in ("STB_GLOBAL", "STB_WEAK"))
    return exported, {i: s.name for i, s in enumerate(symbols) if s.name and s["st_shndx"] == "SHN_UNDEF"}


def wheel_faults(wheel: Path, epoch: int, libc: Path | None = None, musl: str | None = None):
    """What is wrong with a repaired wheel other than its document; for a musllinux wheel, LIBC is
    the libc folder of zig-toolchain.sh's musl toolchain and MUSL its Debian version."""
    infos, files, extension = _read(wheel)
    if "authenticator-stubs/__init__.pyi" not in files:
        yield "carries no type stubs"
    strays = [f for f in files if not f.split("/")[0].startswith(("authenticator", "signin_authenticator"))]
    if strays:
        yield f"carries files of other packages: {strays}"
    # A zip file's times are in steps of two seconds.
    stamp = datetime.datetime.fromtimestamp(epoch // 2 * 2, datetime.timezone.utc).timetuple()[:6]
    stamped = sorted({info.date_time for info in infos} - {stamp})
    if stamped:
        yield f"has members stamped {stamped}, not {stamp} (SOURCE_DATE_EPOCH)"
    cache = os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache"
    for path in sorted({str(Path.cwd()), str(Path.home()), str(cache)}):
        if path.encode() in files[extension]:
            yield f"{extension} holds the build machine's path {path}"
    elf = ELFFile(io.BytesIO(files[extension]))
    arch = ARCHES.get(elf["e_machine"], elf["e_machine"])
    exported, needs = _dynamic_symbols(elf)
    if exported != ["PyInit_authenticator"]:
        yield f"{extension} exports {exported}, not only PyInit_authenticator"
    # Everything else is compiled in (the C++ runtime, HACL*): a symbol that the dynamic linker
    # is left to find is the interpreter's or the libc's, never one of another library that the
    # process happens to have loaded.
    undefined = {i: name for i, name in needs.items() if not name.startswith(("Py", "_Py"))}
    needed = [t.needed for t in elf.get_section_by_name(".dynamic").iter_tags()
              if t.entry.d_tag == "DT_NEEDED"]
    if libc:
        # musl versions no symbol: each must be one that the musl it is built against exports.
        with open(libc / "lib/libc.so", "rb") as file:
            foreign = sorted(set(undefined.values()) - set(_dynamic_symbols(ELFFile(file))[0]))
        if foreign:
            yield f"{extension} needs {foreign}, which musl {musl} does not export"
        if needed != [f"libc.musl-{arch}.so.1"]:
            yield f"{extension} needs {needed}, not musl's libc.musl-{arch}.so.1 alone"
    else:
        requirements = elf.get_section_by_name(".gnu.version_r")
        versions = {auxiliary["vna_other"]: auxiliary.name
                    for _, auxiliaries in (requirements.iter_versions() if requirements else ())
                    for auxiliary in auxiliaries}
        versioned = elf.get_section_by_name(".gnu.version")
        foreign = sorted(name for index, name in undefined.items() if not (
            versioned and versions.get(versioned.get_symbol(index)["ndx"], "").startswith("GLIBC_")))
        if foreign:
            yield f"{extension} leaves {foreign} to other libraries than glibc"
        if set(needed) - GLIBC:
            yield f"{extension} needs other libraries than glibc's: {sorted(set(needed) - GLIBC)}"
    auditwheel = [str(ROOT / "tools/release/musl_auditwheel.py"), musl] if libc else ["-m", "auditwheel"]
    shown = subprocess.run([sys.executable, *auditwheel, "show", "--json", str(wheel)],
                           capture_output=True, text=True, timeout=600)
    if shown.returncode:
        yield f"auditwheel show failed:\n{shown.stdout}{shown.stderr}"
        return
    report = json.loads(shown.stdout)
    tag, policy = report["overall_tag"], f"{'musllinux_1_2' if libc else 'manylinux_2_17'}_{arch}"
    if tag != policy:
        yield f"auditwheel gives it the platform tag {tag!r}, not {policy!r}"
    if tag not in _tags(wheel)[2]:
        yield f"its file name's platform tags do not hold auditwheel's {tag!r}"
    flaws = {flaw: report[flaw] for flaw in ("external_libs", "pyfpe", "ucs2", "unsupported_isa")
             if report[flaw]}
    if flaws:
        yield f"auditwheel reports {flaws} (external_libs: shared libraries outside the policy)"


def _output(*command: str | Path) -> str:
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True, timeout=3600).stdout


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    write = commands.add_parser("write", help="make a wheel's document (make's arguments)")
    for option in ("--name", "--version", "--wheel-tag", "--zig-version", "--compiler-version"):
        write.add_argument(option, required=True)
    write.add_argument("--out", type=Path, required=True)
    write.add_argument("--hacl", type=read_env, required=True, help="third_party/hacl/hacl.env")
    write.add_argument("--musl", help="a musllinux wheel's musl: Debian's version, 1.2.3-1")
    check = commands.add_parser("check", help="check wheels (by default those in dist/)")
    check.add_argument("wheels", nargs="*", type=Path)
    for command in (write, check):
        command.add_argument("--epoch", type=int, required=True, help="SOURCE_DATE_EPOCH")
    args = vars(parser.parse_args())
    if args.pop("command") == "write":
        out = args.pop("out")
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text(json.dumps(make(**args), indent=2) + "\n")
        return
    wheels = args["wheels"] or sorted((ROOT / "dist").glob("signin_authenticator-*.whl"))
    if not wheels:
        sys.exit("no wheels in dist/; run make wheels")
    build = dict(hacl=read_env(ROOT / "third_party/hacl/hacl.env"), epoch=args["epoch"],
                 zig_version=_output(sys.executable, "-m", "ziglang", "version").strip(),
                 compiler_version=_output(sys.executable, "-m", "ziglang", "cc", "--version"))
    libcs: dict[str, Path] = {}  # the libc folder of zig-toolchain.sh's musl toolchain, by processor
    failed = False
    for wheel in wheels:
        libc = musl = None
        if "musllinux_" in wheel.name:
            arch = "aarch64" if wheel.name.endswith("_aarch64.whl") else "x86_64"
            libc = libcs[arch] = libcs.get(arch) or Path(
                _output(ROOT / "tools/release/zig-toolchain.sh", arch, "musl").strip()) / "libc"
            musl = (libc / "version").read_text().strip()
        try:
            found = [*wheel_faults(wheel, args["epoch"], libc, musl),
                     *(f"bill of materials: {fault}" for fault in faults(wheel, build, musl))]
        except ValueError as error:
            found = [str(error)]
        for fault in found:
            print(f"{wheel.name}: {fault}", file=sys.stderr)
        libraries = "musl's libc" if libc else "glibc's libraries"
        if not found:
            print(f"{wheel.name}: {wheel.stat().st_size / 1e3:.0f} KB, exports PyInit_authenticator "
                  f"alone, needs {libraries} alone")
        failed = failed or bool(found)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
