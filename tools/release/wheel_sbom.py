"""The software bill of materials of the module's wheels (CycloneDX 1.6, JSON).

Every wheel carries one under ``.dist-info/sboms/`` (PEP 770), made by
``write`` before the wheel is built (tools/release/build-wheels.sh) and installed
there by CMakeLists.txt. It names the package itself, the HACL* SHA-512
compiled into the extension (its revision, the Debian source package it was
taken from, its license and package URL), the C++ runtime that goes in with it (Zig's libc++),
for a musllinux wheel the musl it is built against (Debian's, whose version
the wheel needs at least), and the toolchain that built them (Zig).

``check WHEEL...`` reads the document of each wheel and holds it against
what the wheel itself holds: the package's name and version against the
wheel's metadata, the HACL* revision against the version text in the
extension's binary, the compiler version against the one the binary
records, the musl against that of the build (a musllinux wheel names it, a
manylinux one does not). A wheel whose document is missing, not valid CycloneDX, or wrong
fails (tools/release/check-wheels.sh runs it on every wheel).

The document is reproducible: its time stamp is SOURCE_DATE_EPOCH's and its
serial number is derived from what it describes.
"""

from __future__ import annotations

import argparse
import base64
import datetime
import email.parser
import functools
import hashlib
import io
import json
import re
import subprocess
import sys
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

# The document's name in the wheel's .dist-info/sboms/.
DOCUMENT = "signin_authenticator.cdx.json"
SCHEMA = SchemaVersion.V1_6
HACL_LICENSE = "MIT"
LIBCXX_LICENSE = "Apache-2.0 WITH LLVM-exception"
MUSL_LICENSE = "MIT"
# The Debian suite whose musl-dev the musllinux wheels are built against
# (tools/release/zig-toolchain.sh).
MUSL_SUITE = "bookworm"
DEBIAN_SOURCE_PACKAGE = "debian:source-package"
DEBIAN_SOURCE_VERSION = "debian:source-version"
DEBIAN_SUITE = "debian:suite"
DEBIAN_DSC_SHA256 = "debian:dsc-sha256"
WHEEL_TAG = "python:wheel-tag"


def hacl_purl(revision: str) -> PackageURL:
    """HACL*'s own repository at the revision compiled in."""
    return PackageURL(type="github", namespace="hacl-star", name="hacl-star", version=revision)


def llvm_version(compiler_version: str) -> str:
    """The version in `zig cc --version`'s first line ("clang version 20.1.2 ...")."""
    found = re.search(r"clang version (\d+\.\d+\.\d+)", compiler_version)
    if not found:
        raise ValueError(f"no clang version in {compiler_version!r}")
    return found.group(1)


def read_env(path: Path) -> dict[str, str]:
    """The KEY=VALUE lines of third_party/hacl/hacl.env (tools/vendor-hacl.sh)."""
    pairs = (line.split("=", 1) for line in path.read_text().splitlines() if "=" in line)
    return {key: value for key, value in pairs}


def musl_purl(debian_version: str) -> PackageURL:
    """Debian's musl package of that version."""
    return PackageURL(type="deb", namespace="debian", name="musl", version=debian_version)


def make(*, name: str, version: str, wheel_tag: str, hacl: dict[str, str],
         zig_version: str, compiler_version: str, epoch: int, musl: str | None = None) -> str:
    """The document, as JSON text; MUSL is the Debian version of the musl that
    a musllinux wheel is built against (None for a manylinux one)."""
    package = Component(
        type=ComponentType.LIBRARY, name=name, version=version, bom_ref=name,
        purl=PackageURL(type="pypi", name=name, version=version),
        licenses=[LicenseExpression("MIT")],
        properties=[Property(name=WHEEL_TAG, value=wheel_tag)])
    purl = hacl_purl(hacl["HACL_REVISION"])
    sha512 = Component(
        type=ComponentType.LIBRARY, name="hacl-star", version=hacl["HACL_REVISION"],
        bom_ref=purl.to_string(), purl=purl,
        description=f"HACL*'s SHA-512, as CPython's Modules/_hacl/ holds it, taken from "
                    f"Debian's {hacl['DEBIAN_PACKAGE']} source package and compiled into "
                    f"the extension, its symbols hidden",
        licenses=[LicenseExpression(HACL_LICENSE)],
        properties=[Property(name=DEBIAN_SOURCE_PACKAGE, value=hacl["DEBIAN_PACKAGE"]),
                    Property(name=DEBIAN_SOURCE_VERSION, value=hacl["DEBIAN_VERSION"]),
                    Property(name=DEBIAN_SUITE, value=hacl["DEBIAN_SUITE"]),
                    Property(name=DEBIAN_DSC_SHA256, value=hacl["DSC_SHA256"])])
    llvm = llvm_version(compiler_version)
    libcxx = Component(
        type=ComponentType.LIBRARY, name="libc++", version=llvm, bom_ref="llvm-libc++",
        description="LLVM's C++ standard library, as Zig builds it"
                    + (" against musl" if musl else "") + ", linked into the extension",
        licenses=[LicenseExpression(LIBCXX_LICENSE)])
    parts = [sha512, libcxx]
    if musl:
        parts.append(Component(
            type=ComponentType.LIBRARY, name="musl", version=musl.split("-")[0], bom_ref="musl",
            purl=musl_purl(musl),
            description=f"the C library that the extension and its libc++ are built against "
                        f"(the headers and libc.so of Debian {MUSL_SUITE}'s musl-dev {musl}); "
                        f"the system's musl, this release or a later one, provides it at run time",
            licenses=[LicenseExpression(MUSL_LICENSE)],
            properties=[Property(name=DEBIAN_SOURCE_PACKAGE, value="musl"),
                        Property(name=DEBIAN_SOURCE_VERSION, value=musl),
                        Property(name=DEBIAN_SUITE, value=MUSL_SUITE)]))
    zig = Component(
        type=ComponentType.APPLICATION, name="zig", version=zig_version, bom_ref="zig",
        description=f"the compiler and linker of the extension "
                    f"(clang and LLD {llvm})")
    serial = uuid.uuid5(uuid.NAMESPACE_URL, "\n".join(
        [package.purl.to_string(), wheel_tag, purl.to_string(), llvm, zig_version, str(epoch)]
        + ([musl] if musl else [])))
    bom = Bom(
        serial_number=serial,
        metadata=BomMetaData(
            component=package,
            tools=ToolRepository(components=[zig]),
            timestamp=datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)),
        components=parts)
    bom.register_dependency(package, parts)
    return JsonV1Dot6(bom).output_as_string(indent=2) + "\n"


# Checking a wheel.

def _extension(archive: zipfile.ZipFile) -> tuple[str, bytes]:
    names = [n for n in archive.namelist()
             if n.startswith("authenticator.") and n.endswith(".so") and "/" not in n]
    if len(names) != 1:
        raise ValueError(f"holds {len(names)} extension modules: {names}")
    return names[0], archive.read(names[0])


def toolchain() -> tuple[str, str]:
    """Zig's version and its clang's, of the ziglang package that builds the wheels."""
    zig = [sys.executable, "-m", "ziglang"]
    version = subprocess.run([*zig, "version"], check=True, capture_output=True, text=True)
    compiler = subprocess.run([*zig, "cc", "--version"], check=True, capture_output=True, text=True)
    return version.stdout.strip(), llvm_version(compiler.stdout)


def _machine(binary: bytes) -> str:
    return ELFFile(io.BytesIO(binary))["e_machine"]


@functools.cache
def _validator() -> JsonStrictValidator:
    return JsonStrictValidator(SCHEMA)


def _one(items: list[dict], what: str) -> dict:
    if len(items) != 1:
        raise ValueError(f"names {len(items)} {what}, not one")
    return items[0]


def _property(component: dict, name: str) -> str | None:
    values = [p.get("value") for p in component.get("properties", []) if p.get("name") == name]
    return values[0] if len(values) == 1 else None


def _license_ids(component: dict) -> list[str]:
    return [entry.get("expression") or entry.get("license", {}).get("id")
            for entry in component.get("licenses", [])]


def faults(wheel: Path, built_with: tuple[str, str], musl: str | None = None) -> Iterator[str]:
    """What is wrong with the wheel's document, for wheels built with the Zig
    and clang versions BUILT_WITH, and the musllinux ones against Debian's
    musl MUSL (not compared when None); nothing if it is right."""
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        dist_info = {n.split("/")[0] for n in names if n.split("/")[0].endswith(".dist-info")}
        if len(dist_info) != 1:
            yield f"has {len(dist_info)} .dist-info folders"
            return
        (dist_info,) = dist_info
        path = f"{dist_info}/sboms/{DOCUMENT}"
        if path not in names:
            yield f"carries no bill of materials {path}"
            return
        record = archive.read(f"{dist_info}/RECORD").decode()
        data = archive.read(path)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        if f"{path},sha256={digest},{len(data)}" not in record.splitlines():
            yield f"{path} is not in RECORD with its own digest"
        text = data.decode()
        metadata = email.parser.Parser().parsestr(archive.read(f"{dist_info}/METADATA").decode())
        try:
            extension, binary = _extension(archive)
        except ValueError as error:
            yield str(error)
            return
    try:
        error = _validator().validate_str(text)
    except ValueError as not_json:
        error = not_json
    if error is not None:
        yield f"{path} is not valid CycloneDX {SCHEMA.to_version()}: {error}"
        return
    document = json.loads(text)
    try:
        yield from _document_faults(document, metadata, wheel.name, extension, binary, built_with,
                                    musl)
    except (KeyError, ValueError, TypeError) as error:
        yield f"{path}: {type(error).__name__}: {error}"


def _document_faults(document: dict, metadata, wheel_name: str, extension: str,
                     binary: bytes, built_with: tuple[str, str],
                     musl: str | None) -> Iterator[str]:
    package = document["metadata"]["component"]
    name, version = metadata["Name"], metadata["Version"]
    if (package["name"], package.get("version")) != (name, version):
        yield f"names the package {package['name']} {package.get('version')}, not {name} {version}"
    if package.get("purl") != PackageURL(type="pypi", name=name, version=version).to_string():
        yield f"gives the package the purl {package.get('purl')!r}"
    # The wheel it was written for: the interpreter tag, and the processor
    # (auditwheel gives the platform tag its manylinux name).
    tag = _property(package, WHEEL_TAG) or "--"
    python_tags, platform = tag.rsplit("-", 1)
    arch = {"EM_X86_64": "x86_64", "EM_AARCH64": "aarch64"}.get(_machine(binary))
    if (not wheel_name.startswith(f"{name.replace('-', '_')}-{version}-{python_tags}-")
            or platform != f"linux_{arch}"):
        yield f"is the document of a {tag} wheel"
    components = document.get("components", [])

    hacl = _one([c for c in components if c["name"] == "hacl-star"], "HACL* components")
    revision = hacl.get("version", "")
    # "HACL* REVISION" (auth_hacl_version), which the module links in.
    built = sorted({m.decode() for m in re.findall(rb"HACL\* ([0-9a-f]{40})\0", binary)})
    if built != [revision]:
        yield f"names HACL* {revision!r}, but {extension} holds HACL* {built}"
    if hacl.get("purl") != hacl_purl(revision).to_string():
        yield f"gives HACL* the purl {hacl.get('purl')!r}"
    if _license_ids(hacl) != [HACL_LICENSE]:
        yield f"gives HACL* the licenses {_license_ids(hacl)}, not {HACL_LICENSE}"
    if not _property(hacl, DEBIAN_SOURCE_VERSION):
        yield "gives HACL* no Debian source version"

    zig_version, llvm = built_with
    libcxx = _one([c for c in components if c["name"] == "libc++"], "libc++ components")
    if libcxx.get("version") != llvm:
        yield f"names libc++ {libcxx.get('version')!r}, but Zig's is {llvm}"
    tools = document["metadata"].get("tools", {}).get("components", [])
    zig = _one([t for t in tools if t["name"] == "zig"], "zig tools")
    if zig.get("version") != zig_version:
        yield f"names Zig {zig.get('version')!r}, but the wheels are built with Zig {zig_version}"

    # The libc: the platform tags that auditwheel gave the wheel say which.
    platforms = wheel_name[: -len(".whl")].split("-")[-1].split(".")
    on_musl = any(p.startswith("musllinux_") for p in platforms)
    named = [c for c in components if c["name"] == "musl"]
    wanted = {hacl["bom-ref"], libcxx["bom-ref"]}
    if on_musl:
        component = _one(named, "musl components")
        wanted.add(component["bom-ref"])
        debian_version = _property(component, DEBIAN_SOURCE_VERSION) or ""
        if musl is not None and debian_version != musl:
            yield f"names Debian's musl {debian_version!r}, but the wheels are built against {musl}"
        if component.get("version") != debian_version.split("-")[0]:
            yield f"names musl {component.get('version')!r} of Debian's {debian_version!r}"
        if component.get("purl") != musl_purl(debian_version).to_string():
            yield f"gives musl the purl {component.get('purl')!r}"
        if _license_ids(component) != [MUSL_LICENSE]:
            yield f"gives musl the licenses {_license_ids(component)}, not {MUSL_LICENSE}"
    elif named:
        yield "names musl, but it is not a musllinux wheel"

    depends = {d["ref"]: set(d.get("dependsOn", [])) for d in document.get("dependencies", [])}
    if depends.get(package["bom-ref"]) != wanted:
        yield f"has the package depend on {sorted(depends.get(package['bom-ref'], []))}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    write = commands.add_parser("write", help="make a wheel's document")
    write.add_argument("--out", type=Path, required=True)
    write.add_argument("--name", required=True)
    write.add_argument("--version", required=True)
    write.add_argument("--wheel-tag", required=True, help="for example cp313-cp313-linux_x86_64")
    write.add_argument("--hacl", type=Path, required=True,
                       help="third_party/hacl/hacl.env, where the vendored HACL* came from")
    write.add_argument("--zig-version", required=True)
    write.add_argument("--compiler-version", required=True, help="`zig cc --version`'s first line")
    write.add_argument("--epoch", type=int, required=True, help="SOURCE_DATE_EPOCH")
    write.add_argument("--musl", help="a musllinux wheel's musl: Debian's version, 1.2.3-1")
    check = commands.add_parser("check", help="check the documents of wheels")
    check.add_argument("--musl", help="the Debian version of the musl that the musllinux "
                                      "wheels are built against")
    check.add_argument("wheels", nargs="+", type=Path)
    args = parser.parse_args()
    if args.command == "write":
        text = make(name=args.name, version=args.version, wheel_tag=args.wheel_tag,
                    hacl=read_env(args.hacl), zig_version=args.zig_version,
                    compiler_version=args.compiler_version, epoch=args.epoch,
                    musl=args.musl)
        args.out.parent.mkdir(parents=True, exist_ok=True)
        args.out.write_text(text)
        return
    failed = False
    built_with = toolchain()
    for wheel in args.wheels:
        for fault in faults(wheel, built_with, args.musl):
            print(f"{wheel.name}: bill of materials: {fault}", file=sys.stderr)
            failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
