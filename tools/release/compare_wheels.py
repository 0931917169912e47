"""Compares two builds of the module's wheels: compare_wheels.py DIR_A DIR_B

Prints the sha256 of every wheel in DIR_A beside DIR_B's and, for a wheel that differs, what
differs inside: a member's bytes, or the archive's record of it (time stamp, permissions, place).
Exits 1 unless both folders hold the same wheels with the same bytes.
"""

from __future__ import annotations

import hashlib
import sys
import zipfile
from pathlib import Path

FIELDS = ("date_time", "external_attr", "compress_type", "extra", "comment")


def differences(a: Path, b: Path) -> list[str]:
    """What differs inside two wheels of one name whose bytes differ."""
    found = []
    with zipfile.ZipFile(a) as first, zipfile.ZipFile(b) as second:
        infos = [{info.filename: info for info in archive.infolist()} for archive in (first, second)]
        for name in sorted(infos[0].keys() ^ infos[1].keys()):
            found.append(f"{name}: only in the {'first' if name in infos[0] else 'second'}")
        for name in sorted(infos[0].keys() & infos[1].keys()):
            if first.read(name) != second.read(name):
                found.append(f"{name}: the contents differ")
            for field in FIELDS:
                one, other = (getattr(archive[name], field) for archive in infos)
                if one != other:
                    found.append(f"{name}: {field} {one!r} != {other!r}")
        if list(infos[0]) != list(infos[1]) and infos[0].keys() == infos[1].keys():
            found.append("the members are in another order")
    return found or ["the same members, but the archives' bytes differ"]


def main() -> None:
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    folders = [Path(arg) for arg in sys.argv[1:]]
    names = [{p.name for p in folder.glob("*.whl")} for folder in folders]
    failed = not names[0] or names[0] != names[1]
    if not names[0]:
        print(f"no wheels in {folders[0]}", file=sys.stderr)
    for name in sorted(names[0] ^ names[1]):
        print(f"{name}: only in {folders[0] if name in names[0] else folders[1]}", file=sys.stderr)
    for name in sorted(names[0] & names[1]):
        a, b = (hashlib.sha256((folder / name).read_bytes()).hexdigest() for folder in folders)
        print(f"{'same' if a == b else 'DIFFERENT'}  {a}  {b}  {name}")
        if a != b:
            failed = True
            for difference in differences(*(folder / name for folder in folders)):
                print(f"    {difference}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
