"""The bill of materials of a wheel, held against the wheel (tools/release/wheel_sbom.py)."""

from __future__ import annotations

import base64
import hashlib
import json
import struct
import subprocess
import sys
import zipfile
from collections.abc import Callable
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import wheel_sbom  # noqa: E402

REVISION = "bb3d0dc8d9d15a5cd51094d5b69e70aa09005ff0"
OTHER_REVISION = "0123456789abcdef0123456789abcdef01234567"
HACL = {
    "HACL_REVISION": REVISION,
    "DEBIAN_PACKAGE": "python3.13",
    "DEBIAN_VERSION": "3.13.15-1",
    "DEBIAN_SUITE": "forky",
    "DSC_SHA256": "0" * 64,
}
EPOCH = 1_780_000_000
# What the check holds a document against: make's arguments but those it takes from the wheel.
BUILD = dict(hacl=HACL, zig_version="0.17.0", compiler_version="clang version 20.1.2 (zig)", epoch=EPOCH)
DIST_INFO = "signin_authenticator-0.1.0.dist-info"
SBOM = f"{DIST_INFO}/sboms/{wheel_sbom.DOCUMENT}"
WHEEL = "signin_authenticator-0.1.0-cp313-cp313-manylinux2014_x86_64.manylinux_2_17_x86_64.whl"


def elf(machine: int, *texts: bytes) -> bytes:
    """A shared object's ELF header (62: x86_64, 183: aarch64) and some strings."""
    ident = b"\x7fELF" + bytes([2, 1, 1, 0]) + bytes(8)
    header = ident + struct.pack("<HHIQQQIHHHHHH", 3, machine, 1, 0, 0, 0, 0, 64, 56, 0, 64, 0, 0)
    return header + b"".join(b"\0" + text + b"\0" for text in texts)


X86_64 = elf(62, b"HACL* " + REVISION.encode(), b"HACL*")


ARGUMENTS = dict(name="signin-authenticator", version="0.1.0", wheel_tag="cp313-cp313-linux_x86_64",
                 **BUILD)


def document(**changes) -> dict:
    return wheel_sbom.make(**{**ARGUMENTS, **changes})


def make_wheel(folder: Path, *, sbom: dict | str | None, binary: bytes = X86_64,
               version: str = "0.1.0", recorded: bool | str = True, name: str = WHEEL) -> Path:
    files = {
        "authenticator.cpython-313-x86_64-linux-gnu.so": binary,
        f"{DIST_INFO}/METADATA": f"Metadata-Version: 2.4\nName: signin-authenticator\n"
                                 f"Version: {version}\n".encode(),
    }
    if sbom is not None:
        files[SBOM] = (sbom if isinstance(sbom, str) else json.dumps(sbom)).encode()
    record = []
    for path, data in files.items():
        if path == SBOM and isinstance(recorded, str):
            data = recorded.encode()
        if path != SBOM or recorded:
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
            record.append(f"{path},sha256={digest.decode()},{len(data)}")
    record.append(f"{DIST_INFO}/RECORD,,")
    files[f"{DIST_INFO}/RECORD"] = "\n".join(record).encode()
    wheel = folder / name
    with zipfile.ZipFile(wheel, "w") as archive:
        for path, data in files.items():
            archive.writestr(path, data)
    return wheel


def faults(wheel: Path, musl: str | None = None) -> list[str]:
    return list(wheel_sbom.faults(wheel, BUILD, musl))


def shows(found: list[str], fault: str | tuple[str, str]) -> bool:
    """Whether FOUND holds FAULT: a text, or (SIGN, TEXT), a line of the document's diff, "-" for
    what the document should hold and "+" for what it holds instead."""
    if isinstance(fault, str):
        return any(fault in f for f in found)
    sign, text = fault
    return any(line.startswith(sign) and not line.startswith(sign * 3) and text in line
               for f in found for line in f.splitlines()[1:])


def test_a_wheel_with_its_own_document_passes(tmp_path):
    assert faults(make_wheel(tmp_path, sbom=document())) == []


def test_the_document_names_what_an_audit_looks_for():
    made = document()
    hacl = next(c for c in made["components"] if c["name"] == "hacl-star")
    assert hacl["version"] == REVISION
    assert hacl["purl"] == f"pkg:github/hacl-star/hacl-star@{REVISION}"
    assert hacl["licenses"] == [{"expression": "MIT"}]
    assert {p["name"]: p["value"] for p in hacl["properties"]}["debian:source-version"] == "3.13.15-1"
    assert made["metadata"]["component"]["purl"] == "pkg:pypi/signin-authenticator@0.1.0"
    assert [t["version"] for t in made["metadata"]["tools"]["components"]] == ["0.17.0"]


def test_the_document_is_the_same_for_the_same_build():
    """No random serial number, no time of writing: a rebuild gives the same document."""
    assert document() == document()
    assert document()["metadata"]["timestamp"] == "2026-05-28T20:26:40+00:00"
    assert document()["serialNumber"] != document(wheel_tag="cp310-cp310-linux_x86_64")["serialNumber"]


def test_write_puts_makes_document_in_its_file(tmp_path):
    (tmp_path / "hacl.env").write_text("".join(f"{key}={value}\n" for key, value in HACL.items()))
    out = tmp_path / "sboms" / wheel_sbom.DOCUMENT
    subprocess.run([sys.executable, wheel_sbom.__file__, "write", "--out", out,
                    "--hacl", tmp_path / "hacl.env", "--name", "signin-authenticator", "--version", "0.1.0",
                    "--wheel-tag", "cp313-cp313-linux_x86_64", "--zig-version", "0.17.0",
                    "--compiler-version", BUILD["compiler_version"], "--musl", "1.2.3-1",
                    "--epoch", str(EPOCH)], check=True, timeout=60)
    assert json.loads(out.read_text()) == document(musl="1.2.3-1")


def _component(name: str, change: Callable[[dict], None]) -> Callable[[dict], None]:
    def edit(made: dict) -> None:
        change(next(c for c in made["components"] if c["name"] == name))
    return edit


def _edited(made: dict, edit: Callable[[dict], None]) -> dict:
    edit(made)
    return made


def _set_property(name: str, value: str) -> Callable[[dict], None]:
    def change(component: dict) -> None:
        for entry in component["properties"]:
            if entry["name"] == name:
                entry["value"] = value
    return change


@pytest.mark.parametrize(("edit", "fault"), [
    pytest.param(_component("hacl-star", lambda c: c.update(version=OTHER_REVISION)),
                 ("+", f'"version": "{OTHER_REVISION}"'), id="another HACL* revision"),
    pytest.param(_component("hacl-star", lambda c: c.update(
        purl=f"pkg:github/hacl-star/hacl-star@{OTHER_REVISION}")),
        ("+", f'"purl": "pkg:github/hacl-star/hacl-star@{OTHER_REVISION}"'),
        id="the purl of another revision"),
    pytest.param(_component("hacl-star", lambda c: c.update(licenses=[{"expression": "Apache-2.0"}])),
                 ("+", '"expression": "Apache-2.0"'), id="another license"),
    pytest.param(_component("hacl-star", lambda c: c.pop("properties")),
                 ("-", '"value": "3.13.15-1"'), id="no Debian source"),
    pytest.param(lambda made: made["components"].pop(
        next(i for i, c in enumerate(made["components"]) if c["name"] == "hacl-star")),
        ("-", '"name": "hacl-star"'), id="no HACL*"),
    pytest.param(_component("libc++", lambda c: c.update(version="19.1.7")),
                 ("+", '"version": "19.1.7"'), id="another libc++"),
    pytest.param(lambda made: made["metadata"]["tools"]["components"][0].update(version="0.16.0"),
                 ("+", '"version": "0.16.0"'), id="another Zig"),
    pytest.param(lambda made: made["metadata"]["component"].update(version="0.0.9"),
                 ("+", '"version": "0.0.9"'), id="another package version"),
    pytest.param(lambda made: made.update(dependencies=[]), ("-", '"dependsOn"'),
                 id="no dependencies"),
    pytest.param(lambda made: made["components"].append({**made["components"][0], "bom-ref": "again"}),
                 ("+", '"bom-ref": "again"'), id="HACL* twice"),
    pytest.param(lambda made: made.pop("bomFormat"), "is not valid CycloneDX 1.6",
                 id="not CycloneDX"),
    pytest.param(lambda made: made["components"][0].update(type="gadget"),
                 "is not valid CycloneDX 1.6", id="a component type CycloneDX has not"),
])
def test_a_wrong_document_fails(tmp_path, edit, fault):
    made = document()
    edit(made)
    found = faults(make_wheel(tmp_path, sbom=made))
    assert shows(found, fault), found


@pytest.mark.parametrize(("wheel", "fault"), [
    pytest.param(dict(sbom=None), f"carries no bill of materials {SBOM}", id="missing"),
    pytest.param(dict(sbom=document(), recorded=False), "is not in RECORD", id="not in RECORD"),
    pytest.param(dict(sbom=document(), recorded="{}"), "is not in RECORD with its own digest",
                 id="RECORD has another document's digest"),
    pytest.param(dict(sbom="{"), "is not valid CycloneDX", id="not JSON"),
    pytest.param(dict(sbom=document(wheel_tag="cp310-cp310-linux_x86_64")),
                 ("+", '"value": "cp310-cp310-linux_x86_64"'), id="another interpreter's"),
    pytest.param(dict(sbom=document(), binary=elf(183, b"HACL* " + REVISION.encode())),
                 ("-", '"value": "cp313-cp313-linux_aarch64"'), id="another processor's"),
    pytest.param(dict(sbom=document(), binary=elf(62, b"HACL* " + OTHER_REVISION.encode())),
                 f"holds HACL* ['{OTHER_REVISION}'], not the vendored {REVISION}",
                 id="another HACL* compiled in"),
    pytest.param(dict(sbom=document(), binary=elf(62)), "holds HACL* []",
                 id="no HACL* version text"),
    pytest.param(dict(sbom=document(), version="0.2.0"),
                 "is not named for its metadata's signin-authenticator 0.2.0",
                 id="a wheel of another version"),
    pytest.param(dict(sbom=document(), version="0.2.0"), ("-", '"version": "0.2.0"'),
                 id="a document of another version"),
])
def test_a_wheel_that_its_document_does_not_describe_fails(tmp_path, wheel, fault):
    found = faults(make_wheel(tmp_path, **wheel))
    assert shows(found, fault), found


MUSL = "1.2.3-1"
MUSL_WHEEL = "signin_authenticator-0.1.0-cp313-cp313-musllinux_1_2_x86_64.whl"


def test_a_musllinux_document_names_its_musl():
    made = document(musl=MUSL)
    musl = next(c for c in made["components"] if c["name"] == "musl")
    assert (musl["version"], musl["purl"]) == ("1.2.3", "pkg:deb/debian/musl@1.2.3-1")
    assert "musl" in next(d["dependsOn"] for d in made["dependencies"]
                          if d["ref"] == made["metadata"]["component"]["bom-ref"])
    assert made["serialNumber"] != document()["serialNumber"]


@pytest.mark.parametrize(("name", "made", "musl", "fault"), [
    pytest.param(MUSL_WHEEL, document(musl=MUSL), MUSL, None, id="musllinux with its musl"),
    pytest.param(MUSL_WHEEL, document(), MUSL, ("-", '"name": "musl"'), id="musllinux without musl"),
    pytest.param(WHEEL, document(musl=MUSL), MUSL, ("+", '"name": "musl"'), id="manylinux with musl"),
    pytest.param(MUSL_WHEEL, document(musl="1.2.5-3"), MUSL, ("+", '"value": "1.2.5-3"'),
                 id="another musl than the build's"),
    pytest.param(MUSL_WHEEL, _edited(document(musl=MUSL), _component(
        "musl", lambda c: c.update(version="1.2.5"))), MUSL, ("+", '"version": "1.2.5"'),
        id="a version not Debian's"),
    pytest.param(MUSL_WHEEL, document(musl=MUSL), None, "no musl is given", id="no musl to hold it against"),
])
def test_the_musl_is_that_of_the_build(tmp_path, name, made, musl, fault):
    found = faults(make_wheel(tmp_path, sbom=made, name=name), musl)
    assert found == [] if fault is None else shows(found, fault), found
