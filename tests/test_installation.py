"""The suite runs against an installed module, not against a source folder."""

from __future__ import annotations

import pathlib
import sysconfig

import authenticator


def test_module_is_the_installed_extension_with_its_stubs():
    # A source folder on sys.path would give a namespace package named
    # `authenticator`, with no file and none of the module's names.
    module_file = pathlib.Path(authenticator.__file__).resolve()
    site_packages = pathlib.Path(sysconfig.get_paths()["platlib"]).resolve()
    assert module_file.parent == site_packages
    assert module_file.suffix == ".so"
    assert (site_packages / "authenticator-stubs" / "__init__.pyi").is_file()
