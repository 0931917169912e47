"""The bill of materials of the module's wheels (CycloneDX 1.6, JSON), and the check of a wheel.

``write`` makes a wheel's document (tools/release/build-wheels.sh), which CMakeLists.txt installs
in ``.dist-info/sboms/`` (PEP 770): the package, the HACL* compiled into the extension (as
third_party/hacl/hacl.env records it), Zig's libc++, for a musllinux wheel its Debian musl, and
Zig. Its time stamp is SOURCE_DATE_EPOCH's and its serial number derives from what it describes.

``check --epoch SOURCE_DATE_EPOCH [WHEEL...]`` (tools/release/check-wheels.sh; by default every
wheel in dist/) holds each wheel against auditwheel's policy, the exports and imports that the
extension may have, this machine's paths, the time stamp and the document that ``write`` makes
for it from its metadata, tags and processor, hacl.env, Zig and the musl of zig-toolchain.sh.
"""

from __future__ import annotations

import argparse
import base64
import datetime
import difflib
import email.parser
import functools
import hashlib
import io
import json
import os
import re
import subprocess
import sys
import time
import uuid
import zipfile
from collections.abc import Iterator
from pathlib import Path

from cyclonedx.model import Property
from cyclonedx.model.bom import Bom, BomMetaData
from cyclonedx.model.component import Component, ComponentType
from cyclonedx.model.license import LicenseExpression
from cyclonedx.model.tool import ToolRepository
from cyclonedx.output.json import JsonV1Dot6
from cyclonedx.schema import SchemaVersion
from cyclonedx.validation.json import JsonStrictValidator
from elftools.elf.elffile import ELFFile
from packageurl import PackageURL

DOCUMENT = "signin_authenticator.cdx.json"
SCHEMA = SchemaVersion.V1_6
MUSL_SUITE = "bookworm"  # whose musl-dev the musllinux wheels are built against
ROOT = Path(__file__).resolve().parents[2]
ARCHES = {"EM_X86_64": "x86_64", "EM_AARCH64": "aarch64"}
GLIBC = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
         "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"}


def _library(name: str, version: str, ref: str, license: str = "MIT", **more) -> Component:
    return Component(type=ComponentType.LIBRARY, name=name, version=version, bom_ref=ref,
                     licenses=[LicenseExpression(license)], **more)


def _debian(package: str, version: str, suite: str, **more: str) -> list[Property]:
    """The properties that name the Debian source package that a component was taken from."""
    fields = {"source-package": package, "source-version": version, "suite": suite, **more}
    return [Property(name=f"debian:{key}", value=value) for key, value in fields.items()]


def make(*, name: str, version: str, wheel_tag: str, hacl: dict[str, str],
         zig_version: str, compiler_version: str, epoch: int, musl: str | None = None) -> str:
    """The document, as JSON text; COMPILER_VERSION is `zig cc --version`'s first line, MUSL the
    Debian version of a musllinux wheel's musl (None for a manylinux one)."""
    found = re.search(r"clang version (\d+\.\d+\.\d+)", compiler_version)
    if not found:
        raise ValueError(f"no clang version in {compiler_version!r}")
    llvm = found.group(1)
    package = _library(name, version, name, purl=PackageURL(type="pypi", name=name, version=version),
                       properties=[Property(name="python:wheel-tag", value=wheel_tag)])
    revision = hacl["HACL_REVISION"]
    purl = PackageURL(type="github", namespace="hacl-star", name="hacl-star", version=revision)
    parts = [
        _library("hacl-star", revision, purl.to_string(), purl=purl,
                 description=f"HACL*'s SHA-512, as CPython's Modules/_hacl/ holds it, taken from "
                             f"Debian's {hacl['DEBIAN_PACKAGE']} source package and compiled into "
                             f"the extension, its symbols hidden",
                 properties=_debian(hacl["DEBIAN_PACKAGE"], hacl["DEBIAN_VERSION"], hacl["DEBIAN_SUITE"],
                                    **{"dsc-sha256": hacl["DSC_SHA256"]})),
        _library("libc++", llvm, "llvm-libc++", "Apache-2.0 WITH LLVM-exception",
                 description="LLVM's C++ standard library, as Zig builds it"
                             + (" against musl" if musl else "") + ", linked into the extension")]
    if musl:
        parts.append(_library(
            "musl", musl.split("-")[0], "musl", properties=_debian("musl", musl, MUSL_SUITE),
            purl=PackageURL(type="deb", namespace="debian", name="musl", version=musl),
            description=f"the C library that the extension and its libc++ are built against "
                        f"(the headers and libc.so of Debian {MUSL_SUITE}'s musl-dev {musl}); "
                        f"the system's musl, this release or a later one, provides it at run time"))
    zig = Component(type=ComponentType.APPLICATION, name="zig", version=zig_version, bom_ref="zig",
                    description=f"the compiler and linker of the extension (clang and LLD {llvm})")
    serial = uuid.uuid5(uuid.NAMESPACE_URL, "\n".join(
        [package.purl.to_string(), wheel_tag, purl.to_string(), llvm, zig_version, str(epoch)]
        + ([musl] if musl else [])))
    timestamp = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
    bom = Bom(serial_number=serial, components=parts, metadata=BomMetaData(
        component=package, tools=ToolRepository(components=[zig]), timestamp=timestamp))
    bom.register_dependency(package, parts)
    return JsonV1Dot6(bom).output_as_string(indent=2) + "\n"


def read_env(path: Path) -> dict[str, str]:
    """The KEY=VALUE lines of third_party/hacl/hacl.env (tools/vendor-hacl.sh)."""
    pairs = (line.split("=", 1) for line in path.read_text().splitlines() if "=" in line)
    return {key: value for key, value in pairs}


def _extension(archive: zipfile.ZipFile) -> tuple[str, bytes]:
    names = [n for n in archive.namelist()
             if n.startswith("authenticator.") and n.endswith(".so") and "/" not in n]
    if len(names) != 1:
        raise ValueError(f"holds {len(names)} extension modules: {names}")
    return names[0], archive.read(names[0])


def _tags(wheel: Path) -> tuple[str, str, list[str]]:
    """The interpreter, ABI and platform tags of a wheel's file name."""
    parts = wheel.name[: -len(".whl")].split("-")
    if len(parts) < 5 or not wheel.name.endswith(".whl"):
        raise SystemExit(f"{wheel}: not a wheel's file name")
    return parts[-3], parts[-2], parts[-1].split(".")


def _on_musl(wheel: Path) -> bool:
    return any(p.startswith("musllinux_") for p in _tags(wheel)[2])


@functools.cache
def _validator() -> JsonStrictValidator:
    return JsonStrictValidator(SCHEMA)


def faults(wheel: Path, build: dict, musl: str | None = None) -> Iterator[str]:
    """What is wrong with the wheel's document, held against the one that `make` gives for the
    wheel from BUILD (make's hacl, zig_version, compiler_version and epoch) and, for a
    musllinux wheel, the Debian version of its musl MUSL; nothing if it is right."""
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        dist_info = sorted({n.split("/")[0] for n in names if n.split("/")[0].endswith(".dist-info")})
        if len(dist_info) != 1:
            yield f"has {len(dist_info)} .dist-info folders"
            return
        path = f"{dist_info[0]}/sboms/{DOCUMENT}"
        if path not in names:
            yield f"carries no bill of materials {path}"
            return
        data = archive.read(path)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        if f"{path},sha256={digest},{len(data)}" not in archive.read(
                f"{dist_info[0]}/RECORD").decode().splitlines():
            yield f"{path} is not in RECORD with its own digest"
        metadata = email.parser.Parser().parsestr(archive.read(f"{dist_info[0]}/METADATA").decode())
        try:
            extension, binary = _extension(archive)
        except ValueError as error:
            yield str(error)
            return
    revision = build["hacl"]["HACL_REVISION"]
    # "HACL* REVISION" (auth_hacl_version), which the module links in.
    built = sorted({m.decode() for m in re.findall(rb"HACL\* ([0-9a-f]{40})\0", binary)})
    if built != [revision]:
        yield f"{extension} holds HACL* {built}, not the vendored {revision}"
    try:
        error = _validator().validate_str(data.decode())
    except ValueError as not_json:
        error = not_json
    if error is not None:
        yield f"{path} is not valid CycloneDX {SCHEMA.to_version()}: {error}"
        return
    name, version = metadata["Name"], metadata["Version"]
    if not wheel.name.startswith(f"{name.replace('-', '_')}-{version}-"):
        yield f"is not named for its metadata's {name} {version}"
    if _on_musl(wheel) and musl is None:
        yield "is a musllinux wheel, and no musl is given to hold its document against"
        return
    python, abi, _ = _tags(wheel)
    arch = ARCHES.get(ELFFile(io.BytesIO(binary))["e_machine"])
    want = json.loads(make(name=name, version=version, wheel_tag=f"{python}-{abi}-linux_{arch}",
                           musl=musl if _on_musl(wheel) else None, **build))
    got = json.loads(data)
    if got != want:
        lines = [json.dumps(document, indent=1, sort_keys=True).splitlines() for document in (want, got)]
        diff = difflib.unified_diff(*lines, "what write makes for it", path, lineterm="")
        yield "is not the document that write makes for this wheel:\n" + "\n".join(diff)


def wheel_faults(wheel: Path, epoch: int, libc: Path | None = None, musl: str | None = None) -> Iterator[str]:
    """What is wrong with a repaired wheel other than its document; for a musllinux wheel, LIBC is
    the libc folder of zig-toolchain.sh's musl toolchain and MUSL its Debian version."""
    with zipfile.ZipFile(wheel) as archive:
        infos = archive.infolist()
        try:
            extension, binary = _extension(archive)
        except ValueError as error:
            yield str(error)
            return
    files = [info.filename for info in infos]
    if "authenticator-stubs/__init__.pyi" not in files:
        yield "carries no type stubs"
    strays = [f for f in files if not f.split("/")[0].startswith(("authenticator", "signin_authenticator"))]
    if strays:
        yield f"carries files of other packages: {strays}"
    # A zip file's times are in steps of two seconds.
    stamp = time.gmtime(epoch // 2 * 2)[:6]
    stamped = sorted({info.date_time for info in infos} - {stamp})
    if stamped:
        yield f"has members stamped {stamped}, not {stamp} (SOURCE_DATE_EPOCH)"
    for path in sorted({os.getcwd(), os.environ.get("XDG_CACHE_HOME") or str(Path.home() / ".cache"),
                        str(Path.home())}):
        if path.encode() in binary:
            yield f"{extension} holds the build machine's path {path}"

    elf = ELFFile(io.BytesIO(binary))
    arch = ARCHES.get(elf["e_machine"], elf["e_machine"])
    symbols = list(elf.get_section_by_name(".dynsym").iter_symbols())
    exported = sorted(s.name for s in symbols if s.name and s["st_shndx"] != "SHN_UNDEF"
                      and s["st_info"]["bind"] in ("STB_GLOBAL", "STB_WEAK"))
    if exported != ["PyInit_authenticator"]:
        yield f"{extension} exports {exported}, not only PyInit_authenticator"
    # Everything else is compiled in (the C++ runtime, HACL*): a symbol that the dynamic linker
    # is left to find is the interpreter's or the libc's, never one of another library that the
    # process happens to have loaded.
    undefined = {index: s.name for index, s in enumerate(symbols)
                 if s.name and s["st_shndx"] == "SHN_UNDEF" and not s.name.startswith(("Py", "_Py"))}
    needed = [t.needed for t in elf.get_section_by_name(".dynamic").iter_tags()
              if t.entry.d_tag == "DT_NEEDED"]
    if libc:
        # musl versions no symbol: each must be one that the musl it is built against exports.
        with open(libc / "lib/libc.so", "rb") as file:
            offered = {s.name for s in ELFFile(file).get_section_by_name(".dynsym").iter_symbols()
                       if s.name and s["st_shndx"] != "SHN_UNDEF"}
        foreign = sorted(set(undefined.values()) - offered)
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

    auditwheel = [sys.executable, str(ROOT / "tools/release/musl_auditwheel.py"), musl] if libc \
        else [sys.executable, "-m", "auditwheel"]
    shown = subprocess.run([*auditwheel, "show", "--json", str(wheel)], capture_output=True, text=True,
                           timeout=600)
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


def check(wheels: list[Path], epoch: int) -> bool:
    """Prints one line for each wheel that passes and every fault of one that does not."""
    build = dict(hacl=read_env(ROOT / "third_party/hacl/hacl.env"), epoch=epoch,
                 zig_version=_output(sys.executable, "-m", "ziglang", "version").strip(),
                 compiler_version=_output(sys.executable, "-m", "ziglang", "cc", "--version"))
    libcs: dict[str, Path] = {}
    passed = True
    for wheel in wheels:
        libc = None
        if _on_musl(wheel):
            arch = "aarch64" if wheel.name.endswith("_aarch64.whl") else "x86_64"
            if arch not in libcs:
                toolchain = _output(ROOT / "tools/release/zig-toolchain.sh", arch, "musl")
                libcs[arch] = Path(toolchain.strip()) / "libc"
            libc = libcs[arch]
        musl = (libc / "version").read_text().strip() if libc else None
        found = [*wheel_faults(wheel, epoch, libc, musl),
                 *(f"bill of materials: {fault}" for fault in faults(wheel, build, musl))]
        for fault in found:
            print(f"{wheel.name}: {fault}", file=sys.stderr)
        libraries = "musl's libc" if libc else "glibc's libraries"
        if not found:
            print(f"{wheel.name}: {wheel.stat().st_size / 1e3:.0f} KB, exports PyInit_authenticator "
                  f"alone, needs {libraries} alone")
        passed = passed and not found
    return passed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    write = commands.add_parser("write", help="make a wheel's document (make's arguments)")
    for option in ("--name", "--version", "--wheel-tag", "--zig-version", "--compiler-version"):
        write.add_argument(option, required=True)
    write.add_argument("--out", type=Path, required=True)
    write.add_argument("--hacl", type=Path, required=True, help="third_party/hacl/hacl.env")
    write.add_argument("--epoch", type=int, required=True, help="SOURCE_DATE_EPOCH")
    write.add_argument("--musl", help="a musllinux wheel's musl: Debian's version, 1.2.3-1")
    check_wheels = commands.add_parser("check", help="check wheels (by default those in dist/)")
    check_wheels.add_argument("--epoch", type=int, required=True, help="SOURCE_DATE_EPOCH")
    check_wheels.add_argument("wheels", nargs="*", type=Path)
    args = parser.parse_args()
    if args.command == "write":
        args.out.parent.mkdir(parents=True, exist_ok=True)
        args.out.write_text(make(name=args.name, version=args.version, wheel_tag=args.wheel_tag,
                                 hacl=read_env(args.hacl), zig_version=args.zig_version,
                                 compiler_version=args.compiler_version, epoch=args.epoch,
                                 musl=args.musl))
        return
    wheels = args.wheels or sorted((ROOT / "dist").glob("signin_authenticator-*.whl"))
    if not wheels:
        sys.exit("no wheels in dist/; run make wheels")
    sys.exit(0 if check(wheels, args.epoch) else 1)


if __name__ == "__main__":
    main()
