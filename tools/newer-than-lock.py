"""newer-than-lock.py [--table] CONSTRAINTS

Compares the distributions installed beside the interpreter that runs this
with the lock's pins: CONSTRAINTS is the file that tools/constraints.sh makes
from requirements.lock, and of a package's pins the one whose environment
marker holds here counts. Prints one line for each installed release that is
newer than its pin, and for each installed package that the lock does not
hold (the project's own and pip aside); with --table, first a table of every
installed distribution, its version and its pin. Needs the `packaging`
library in the environment.
"""

from __future__ import annotations

import argparse
import importlib.metadata
import sys

from packaging.requirements import Requirement
from packaging.utils import canonicalize_name
from packaging.version import Version


def lock_pins(lines: list[str]) -> dict[str, Version]:
    """The pinned version of each package whose marker holds here."""
    pins = {}
    for line in lines:
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        requirement = Requirement(line)
        if requirement.marker is not None and not requirement.marker.evaluate():
            continue
        (specifier,) = requirement.specifier
        pins[canonicalize_name(requirement.name)] = Version(specifier.version)
    return pins


def installed() -> dict[str, tuple[str, Version]]:
    """Each installed distribution: its name as written and its version."""
    found = {}
    for dist in importlib.metadata.distributions():
        name = dist.metadata["Name"]
        found[canonicalize_name(name)] = (name, Version(dist.version))
    return found


# The project's own distributions, and the installer, which no environment
# takes from the lock.
NOT_LOCKED = {"signin-authenticator", "kov-meta-auth-standin", "pip"}


def differences(pins: dict[str, Version], have: dict[str, tuple[str, Version]]) -> list[str]:
    """A line for each release newer than its pin or absent from the lock."""
    lines = []
    for key, (name, version) in sorted(have.items()):
        pin = pins.get(key)
        if pin is None:
            if key not in NOT_LOCKED:
                lines.append(f"{name} {version} (not in the lock)")
        elif version > pin:
            lines.append(f"{name} {version} (the lock has {pin})")
    return lines


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[1])
    parser.add_argument("--table", action="store_true")
    parser.add_argument("constraints")
    options = parser.parse_args()
    with open(options.constraints, encoding="utf-8") as file:
        pins = lock_pins(file.read().splitlines())
    have = installed()
    if options.table:
        width = max(len(name) for name, _ in have.values())
        columns = max(len("installed"), *(len(str(version)) for _, version in have.values()))
        print(f"{'package':<{width}}  {'installed':<{columns}}  lock")
        for key, (name, version) in sorted(have.items()):
            pin = pins.get(key)
            print(f"{name:<{width}}  {str(version):<{columns}}  {pin if pin is not None else '-'}")
    newer = differences(pins, have)
    print("releases newer than the lock:", ", ".join(newer) if newer else "none")
    return 0


if __name__ == "__main__":
    sys.exit(main())
