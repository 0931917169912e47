"""Compares two builds of the module's wheels, byte for byte.

    compare_wheels.py DIR_A DIR_B

Prints the sha256 of every wheel in DIR_A beside DIR_B's, and for a wheel
that differs, what differs inside: a member's bytes, or the archive's own
record of it (its time stamp, permissions or place in the archive), so that
the cause of a build that does not reproduce shows at once. Exits 1 unless
both folders hold the same wheels with the same bytes.
"""

from __future__ import annotations

import hashlib
import sys
import zipfile
from collections.abc import Iterator
from pathlib import Path


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def differences(a: Path, b: Path) -> Iterator[str]:
    """What differs between two wheels of one name; nothing if their bytes are the same."""
    if a.read_bytes() == b.read_bytes():
        return
    with zipfile.ZipFile(a) as first, zipfile.ZipFile(b) as second:
        infos_a = {info.filename: info for info in first.infolist()}
        infos_b = {info.filename: info for info in second.infolist()}
        for name in sorted(infos_a.keys() - infos_b.keys()):
            yield f"{name}: only in the first"
        for name in sorted(infos_b.keys() - infos_a.keys()):
            yield f"{name}: only in the second"
        found = False
        for name in sorted(infos_a.keys() & infos_b.keys()):
            one, other = infos_a[name], infos_b[name]
            if first.read(name) != second.read(name):
                yield f"{name}: the contents differ"
                found = True
                continue
            for field in ("date_time", "external_attr", "compress_type", "extra", "comment"):
                if getattr(one, field) != getattr(other, field):
                    yield f"{name}: {field} {getattr(one, field)!r} != {getattr(other, field)!r}"
                    found = True
        if not found and list(infos_a) == list(infos_b):
            yield "the same members, but the archives' bytes differ"
        elif list(infos_a) != list(infos_b) and infos_a.keys() == infos_b.keys():
            yield "the members are in another order"


def main() -> None:
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    first, second = (Path(arg) for arg in sys.argv[1:])
    names_a = {p.name for p in first.glob("*.whl")}
    names_b = {p.name for p in second.glob("*.whl")}
    failed = not names_a or names_a != names_b
    if not names_a:
        print(f"no wheels in {first}", file=sys.stderr)
    for name in sorted(names_a ^ names_b):
        print(f"{name}: only in {first if name in names_a else second}", file=sys.stderr)
    for name in sorted(names_a & names_b):
        digest_a, digest_b = sha256(first / name), sha256(second / name)
        same = digest_a == digest_b
        print(f"{'same' if same else 'DIFFERENT'}  {digest_a}  {digest_b}  {name}")
        for difference in differences(first / name, second / name):
            print(f"    {difference}")
        failed = failed or not same
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
