"""The interpreters named to tools/free-threaded-pythons.sh and tools/musl-pythons.sh
(AUTHENTICATOR_FT_PYTHONS, AUTHENTICATOR_MUSL_PYTHONS): what they print, what --into
writes, and their refusal of an interpreter that is not what they stand for. The
interpreters are this Python, made to report itself free-threaded or on musl."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

TOOLS = Path(__file__).resolve().parents[1]

# sitecustomize for a stand-in interpreter: FAKE_GIL_DISABLED and FAKE_LIBC make
# sysconfig and platform answer as a free-threaded or musl build would.
SITECUSTOMIZE = """\
import os, platform, sysconfig
if os.environ.get("FAKE_GIL_DISABLED"):
    real = sysconfig.get_config_var
    sysconfig.get_config_var = lambda name: 1 if name == "Py_GIL_DISABLED" else real(name)
if os.environ.get("FAKE_LIBC"):
    platform.libc_ver = lambda *args, **kwargs: (os.environ["FAKE_LIBC"], "1.2.3")
"""


@pytest.fixture
def python(tmp_path):
    """make(NAME, **ENV): a stand-in interpreter at tmp_path/NAME with ENV set."""
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(SITECUSTOMIZE)

    def make(name: str, **env: str) -> Path:
        path = tmp_path / name
        exports = "".join(f"export {key}={value}\n" for key, value in env.items())
        path.write_text(f'#!/bin/sh\n{exports}PYTHONPATH={site} exec {sys.executable} "$@"\n')
        path.chmod(0o755)
        return path

    return make


def run(script: str, *args: str, **env: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([TOOLS / script, *args], capture_output=True, text=True,
                          env={**os.environ, **env}, timeout=60)


VERSION = "%d.%d" % sys.version_info[:2]
CASES = [
    ("free-threaded-pythons.sh", "AUTHENTICATOR_FT_PYTHONS", {"FAKE_GIL_DISABLED": "1"},
     f"{VERSION}t", f"{VERSION}t"),
    ("musl-pythons.sh", "AUTHENTICATOR_MUSL_PYTHONS", {"FAKE_LIBC": "musl"},
     VERSION, f"musl-{VERSION}"),
    ("musl-pythons.sh", "AUTHENTICATOR_MUSL_PYTHONS", {"FAKE_LIBC": "musl", "FAKE_GIL_DISABLED": "1"},
     f"{VERSION}t", f"musl-{VERSION}t"),
]


@pytest.mark.parametrize(("script", "setting", "env", "version", "name"), CASES)
def test_named_interpreters_are_printed_and_recorded(python, tmp_path, script, setting, env,
                                                     version, name):
    first, second = python("first", **env), python("second", **env)
    into = tmp_path / "pythons"
    # An entry of this script's left from an earlier run goes; others' stay.
    stale = "3.99t" if script.startswith("free") else "musl-3.99"
    for entry in (stale, "other"):
        (into / entry).mkdir(parents=True)
        (into / entry / "python").write_text("old\n")
    result = run(script, "--into", str(into), **{setting: f"{first} {second}"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"{version} {first}", f"{version} {second}"]
    # Both are VERSION: the second one's path is the one recorded.
    assert (into / name / "python").read_text() == f"{second}\n"
    assert not (into / stale).exists()
    assert (into / "other" / "python").read_text() == "old\n"


@pytest.mark.parametrize(("script", "setting", "env", "refused"), [
    ("free-threaded-pythons.sh", "AUTHENTICATOR_FT_PYTHONS", {}, "not a free-threaded CPython"),
    ("musl-pythons.sh", "AUTHENTICATOR_MUSL_PYTHONS", {"FAKE_LIBC": "glibc"}, "not a CPython on musl"),
])
def test_an_interpreter_that_is_not_the_kind_fails(python, tmp_path, script, setting, env, refused):
    good = python("good", FAKE_GIL_DISABLED="1", FAKE_LIBC="musl")
    bad = python("bad", **env)
    result = run(script, "--into", str(tmp_path / "pythons"), **{setting: f"{good} {bad}"})
    assert result.returncode == 1
    assert f"{bad} is {refused}" in result.stderr


@pytest.mark.parametrize(("script", "args"), [
    ("free-threaded-pythons.sh", ["--tsan", "--verbose"]),
    ("free-threaded-pythons.sh", ["--into"]),
    ("musl-pythons.sh", ["--build"]),
    ("musl-pythons.sh", ["--list"]),
])
def test_a_wrong_command_line_fails_before_building(script, args):
    result = run(script, *args)
    assert result.returncode != 0
    assert result.stderr


def test_in_root_refuses_a_folder_that_is_no_finished_root(tmp_path):
    result = run("in-root.sh", str(tmp_path), "true")
    assert result.returncode == 1
    assert "is not a complete Debian root" in result.stderr
