#!/usr/bin/env python3
"""Writes the seeds of the corpus: one input per case of the suite (cases.py)
into tests/fuzz/corpus/TARGET/, named by the SHA-1 of its bytes as libFuzzer
names its inputs, and removes the seeds of cases that are no longer there.
The corpus's other inputs, those the fuzzer found, are left as they are.

    make_seeds.py            writes the seeds
    make_seeds.py --check    only says whether the committed seeds are those
                             of the cases, and whether every input that
                             corpus/findings.txt lists is there; fails when
                             they are not
"""

from __future__ import annotations

import hashlib
import sys
from pathlib import Path

from cases import CASES, PREFIX, seed

CORPUS = Path(__file__).resolve().parent / "corpus"
FINDINGS = CORPUS / "findings.txt"


def seeds() -> dict[Path, bytes]:
    """Every seed's path and bytes."""
    found = {}
    for target, cases in CASES.items():
        for number in range(len(cases)):
            data = seed(cases, number)
            found[CORPUS / target / hashlib.sha1(data).hexdigest()] = data
    return found


def missing(wanted: dict[Path, bytes]) -> list[Path]:
    """The seeds that are not committed, or not with their bytes."""
    return sorted(path for path, data in wanted.items() if not path.is_file() or path.read_bytes() != data)


def stale(wanted: dict[Path, bytes]) -> list[Path]:
    """The committed seeds that no case writes."""
    return sorted(path for path in CORPUS.glob("*/*")
                  if path.read_bytes().startswith(PREFIX) and path not in wanted)


def findings() -> list[Path]:
    """The inputs that once found a fault, as corpus/findings.txt lists them."""
    lines = FINDINGS.read_text(encoding="utf-8").splitlines()
    return [CORPUS / line.split()[0] for line in lines if line.strip() and not line.startswith("#")]


def main(argv) -> int:
    wanted = seeds()
    absent = missing(wanted)
    old = stale(wanted)
    if argv[1:] == ["--check"]:
        for path in absent:
            print(f"missing seed: {path.relative_to(CORPUS)}", file=sys.stderr)
        for path in old:
            print(f"seed of no case: {path.relative_to(CORPUS)}", file=sys.stderr)
        lost = [path for path in findings() if not path.is_file()]
        for path in lost:
            print(f"listed in findings.txt, not in the corpus: {path.relative_to(CORPUS)}",
                  file=sys.stderr)
        if lost:
            return 1
        if absent or old:
            print("the seeds are not those of the suite's cases: run tools/fuzz.sh seeds",
                  file=sys.stderr)
            return 1
        return 0
    if argv[1:]:
        print(__doc__, file=sys.stderr)
        return 2
    for path in old:
        path.unlink()
    for path in absent:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(wanted[path])
    print(f"{len(wanted)} seeds: {len(absent)} written, {len(old)} removed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
