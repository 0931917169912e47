"""Comparing two builds of the wheels (tools/release/compare_wheels.py)."""

from __future__ import annotations

import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

TOOL = Path(__file__).resolve().parents[1] / "compare_wheels.py"
NAME = "signin_authenticator-0.1.0-cp313-cp313-manylinux_2_17_x86_64.whl"
MEMBERS = {"authenticator.so": b"\x7fELF module", "signin_authenticator-0.1.0.dist-info/RECORD": b"r"}
WHEN = (2026, 12, 19, 6, 15, 16)


def wheel(folder: Path, *, members=MEMBERS, when=WHEN, mode=0o644, name=NAME) -> Path:
    folder.mkdir(exist_ok=True)
    with zipfile.ZipFile(folder / name, "w", zipfile.ZIP_DEFLATED) as archive:
        for member, data in members.items():
            info = zipfile.ZipInfo(member, when)
            info.external_attr = mode << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data)
    return folder / name


def compare(a: Path, b: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, TOOL, a, b], capture_output=True, text=True)


def test_the_same_wheels_match(tmp_path):
    wheel(tmp_path / "a")
    wheel(tmp_path / "b")
    result = compare(tmp_path / "a", tmp_path / "b")
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("same  ")


@pytest.mark.parametrize(("second", "reason"), [
    pytest.param(dict(members={**MEMBERS, "authenticator.so": b"\x7fELF other"}),
                 "authenticator.so: the contents differ", id="a member's bytes"),
    pytest.param(dict(when=(2026, 12, 19, 6, 15, 18)), "authenticator.so: date_time",
                 id="a time stamp"),
    pytest.param(dict(mode=0o755), "authenticator.so: external_attr", id="permissions"),
    pytest.param(dict(members=dict(reversed(MEMBERS.items()))), "the members are in another order",
                 id="member order"),
    pytest.param(dict(members={**MEMBERS, "stray.txt": b""}), "stray.txt: only in the second",
                 id="an extra member"),
])
def test_a_difference_fails_and_is_named(tmp_path, second, reason):
    wheel(tmp_path / "a")
    wheel(tmp_path / "b", **second)
    result = compare(tmp_path / "a", tmp_path / "b")
    assert result.returncode == 1
    assert "DIFFERENT" in result.stdout and reason in result.stdout, result.stdout


@pytest.mark.parametrize("missing", ["first", "second"])
def test_a_wheel_only_one_build_made_fails(tmp_path, missing):
    wheel(tmp_path / "a")
    wheel(tmp_path / "b")
    wheel(tmp_path / ("b" if missing == "first" else "a"), name=NAME.replace("cp313", "cp310"))
    result = compare(tmp_path / "a", tmp_path / "b")
    assert result.returncode == 1
    assert "cp310" in result.stderr and "only in" in result.stderr


def test_empty_builds_do_not_match(tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    assert compare(tmp_path / "a", tmp_path / "b").returncode == 1
