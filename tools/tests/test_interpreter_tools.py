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
if os.environ.get("FAKE_EXECUTABLE"):
    import sys
    sys.executable = os.environ["FAKE_EXECUTABLE"]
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
        path.parent.mkdir(parents=True, exist_ok=True)
        env = {"FAKE_EXECUTABLE": str(path), **env}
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


def test_free_threaded_ones_are_found_on_path_then_through_pyenv(python, tmp_path):
    """A python3.13t on PATH that is not free-threaded is passed over for pyenv's newest
    free-threaded 3.13 install."""
    python("bin/python3.13t")
    newest = python("pyenv/versions/3.13.2t/bin/python3.13t", FAKE_GIL_DISABLED="1")
    python("pyenv/versions/3.13.1t/bin/python3.13t", FAKE_GIL_DISABLED="1")
    python("pyenv/versions/3.13.10/bin/python3.13t")
    pyenv = tmp_path / "bin" / "pyenv"
    pyenv.write_text(f"#!/bin/sh\ncase $1 in versions) printf '3.13.1t\\n3.13.2t\\n3.13.10\\n' ;;"
                     f" root) echo {tmp_path / 'pyenv'} ;; esac\n")
    pyenv.chmod(0o755)
    into = tmp_path / "pythons"
    result = run("free-threaded-pythons.sh", "--into", str(into), AUTHENTICATOR_FT_VERSIONS="3.13",
                 AUTHENTICATOR_FT_BUILD="no", PATH=f"{tmp_path / 'bin'}:{os.environ['PATH']}")
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"3.13t {newest}\n"
    assert (into / "3.13t" / "python").read_text() == f"{newest}\n"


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
