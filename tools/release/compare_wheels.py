"""Compares two builds of the module's wheels: compare_wheels.py DIR_A DIR_B

Prints the sha256 of every wheel in DIR_A beside DIR_B's and, for a wheel that differs, what
differs inside: a member's bytes, or the archive's record of it (time stamp, permissions, place).
Exits 1 unless both folders hold the same wheels with the same bytes.
"""

import hashlib
import sys
import zipfile
from pathlib import Path

FIELDS = ("date_time", "external_attr", "compress_type", "extra", "comment")


def differences(a: Path, b: Path) -> list[str]:
    """What differs inside two wheels of one name whose bytes differ."""
    with zipfile.ZipFile(a) as first, zipfile.ZipFile(b) as second:
        one, other = ({info.filename: info for info in archive.infolist()} for archive in (first, second))
        found = [f"{name}: only in the {'first' if name in one else 'second'}"
                 for name in sorted(one.keys() ^ other.keys())]
        for name in sorted(one.keys() & other.keys()):
            if first.read(name) != second.read(name):
                found.append(f"{name}: the contents differ")
            found += [f"{name}: {field} {getattr(one[name], field)!r} != {getattr(other[name], field)!r}"
                      for field in FIELDS if getattr(one[name], field) != getattr(other[name], field)]
    if list(one) != list(other) and one.keys() == other.keys():
        found.append("the members are in another order")
    return found or ["the same members, but the archives' bytes differ"]


def main() -> None:
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    folders = [Path(arg) for arg in sys.argv[1:]]
    names = [{p.name for p in folder.glob("*.whl")} for folder in folders]
    if not names[0]:
        print(f"no wheels in {folders[0]}", file=sys.stderr)
    for name in sorted(names[0] ^ names[1]):
        print(f"{name}: only in {folders[0] if name in names[0] else folders[1]}", file=sys.stderr)
    failed = not names[0] or names[0] != names[1]
    for name in sorted(names[0] & names[1]):
        a, b = (hashlib.sha256((folder / name).read_bytes()).hexdigest() for folder in folders)
        print(f"{'same' if a == b else 'DIFFERENT'}  {a}  {b}  {name}")
        if a != b:
            failed = True
            print("\n".join(f"    {difference}" for difference in differences(*(f / name for f in folders))))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
