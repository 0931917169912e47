"""newer-than-lock.py [--table] CONSTRAINTS

Names each distribution installed here that is newer than its pin in CONSTRAINTS (the lock as
tools/constraints.sh writes it; of a package's pins, the one whose marker holds here) or that the
lock lacks (the project's own and pip aside); --table first prints every installed distribution,
its version and its pin. Needs `packaging`.
"""

import argparse
import importlib.metadata

from packaging.requirements import Requirement
from packaging.utils import canonicalize_name
from packaging.version import Version

# The project's own distributions and the installer, which no environment takes from the lock.
NOT_LOCKED = {"signin-authenticator", "kov-meta-auth-standin", "pip"}


def lock_pins(lines: list[str]) -> dict[str, Version]:
    """The pinned version of each package whose marker holds here."""
    pins = {}
    requirements = (Requirement(line) for line in lines if line.strip() and not line.lstrip().startswith("#"))
    for requirement in requirements:
        if requirement.marker is None or requirement.marker.evaluate():
            (specifier,) = requirement.specifier
            pins[canonicalize_name(requirement.name)] = Version(specifier.version)
    return pins


def differences(pins: dict[str, Version], have: dict[str, tuple[str, Version]]) -> list[str]:
    """A line for each release newer than its pin or absent from the lock."""
    lines = []
    for key, (name, version) in sorted(have.items()):
        if key not in pins and key not in NOT_LOCKED:
            lines.append(f"{name} {version} (not in the lock)")
        elif key in pins and version > pins[key]:
            lines.append(f"{name} {version} (the lock has {pins[key]})")
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[1])
    parser.add_argument("--table", action="store_true")
    parser.add_argument("constraints")
    options = parser.parse_args()
    with open(options.constraints, encoding="utf-8") as file:
        pins = lock_pins(file.read().splitlines())
    have = {canonicalize_name(dist.metadata["Name"]): (dist.metadata["Name"], Version(dist.version))
            for dist in importlib.metadata.distributions()}
    if options.table:
        rows = [("package", "installed", "lock")] + [
            (name, str(version), str(pins.get(key, "-"))) for key, (name, version) in sorted(have.items())]
        widths = [max(len(row[column]) for row in rows) for column in (0, 1)]
        for name, version, pin in rows:
            print(f"{name:<{widths[0]}}  {version:<{widths[1]}}  {pin}")
    newer = differences(pins, have)
    print("releases newer than the lock:", ", ".join(newer) if newer else "none")


if __name__ == "__main__":
    main()
