"""The suite runs against an installed module, not against a source folder."""

from __future__ import annotations

import pathlib
import shutil
import subprocess
import sysconfig

import pytest

import authenticator


def test_module_is_the_installed_extension_with_its_stubs():
    # A source folder on sys.path would give a namespace package named
    # `authenticator`, with no file and none of the module's names.
    module_file = pathlib.Path(authenticator.__file__).resolve()
    site_packages = pathlib.Path(sysconfig.get_paths()["platlib"]).resolve()
    assert module_file.parent == site_packages
    assert module_file.suffix == ".so"
    assert (site_packages / "authenticator-stubs" / "__init__.pyi").is_file()


def test_module_needs_no_cplusplus_runtime():
    # Loading the C++ runtime library costs the import millions of
    # instructions; the module uses nothing of it (no exceptions, no run-time
    # types, no guarded statics).
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf (binutils) is not installed")
    dynamic = subprocess.run([readelf, "--dynamic", "--wide", authenticator.__file__],
                             capture_output=True, text=True, check=True, timeout=60).stdout
    needed = [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]
    # The C library: glibc's libc.so.6, or musl's libc.musl-ARCH.so.1 (a
    # musllinux wheel) or libc.so (a build on musl).
    assert any(name.startswith(("libc.so", "libc.musl-")) for name in needed), needed
    if any(name.startswith(("libasan", "libtsan", "libubsan")) for name in needed):
        pytest.skip("a sanitizer build: the sanitizers' runtime brings the C++ runtime with it")
    assert not [name for name in needed if "stdc++" in name or "libgcc_s" in name], needed
