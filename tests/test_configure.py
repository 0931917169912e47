"""The build's configure step: it refuses an OpenSSL older than 3.0 with a
message that says what is needed."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

# CMake and the compiler it tries run without what a sanitizer run preloads.
CLEAN_ENV = {name: value for name, value in os.environ.items()
             if name not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")}


@pytest.mark.skipif(shutil.which("cmake") is None, reason="needs cmake on PATH")
def test_configure_refuses_openssl_1_1(tmp_path):
    # An OpenSSL 1.1 installation as CMake sees one: its headers and libraries.
    fake = tmp_path / "openssl-1.1"
    (fake / "include" / "openssl").mkdir(parents=True)
    (fake / "lib").mkdir()
    (fake / "include" / "openssl" / "ssl.h").write_text("")
    (fake / "include" / "openssl" / "opensslv.h").write_text(
        "# define OPENSSL_VERSION_NUMBER  0x1010117fL\n")
    for library in ("libcrypto.so", "libssl.so"):
        (fake / "lib" / library).write_bytes(b"")
    configure = subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(tmp_path / "build"), f"-DOPENSSL_ROOT_DIR={fake}",
         f"-DPython_EXECUTABLE={sys.executable}"],
        capture_output=True, text=True, check=False, env=CLEAN_ENV)
    assert configure.returncode != 0
    message = " ".join(configure.stderr.split())
    assert "authenticator needs OpenSSL 3.0 or newer" in message
    assert "OpenSSL 1.1.1w was found" in message
