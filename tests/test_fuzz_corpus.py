"""The fuzz targets' committed corpus (tests/fuzz/corpus/) against the
suite's tables it is written from (tests/fuzz/cases.py): a table changed
without the seeds written again (tools/fuzz.sh seeds) would leave the
fuzzer starting from cases that the suite no longer has, and a past
finding's input must stay in the corpus."""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "fuzz"))

import make_seeds  # noqa: E402
from cases import CASES, PREFIX, split  # noqa: E402


def test_the_committed_seeds_are_those_of_the_suites_cases():
    wanted = make_seeds.seeds()
    assert [str(path) for path in make_seeds.missing(wanted)] == []
    assert make_seeds.stale(wanted) == []


def test_each_seed_names_its_case():
    for path, data in make_seeds.seeds().items():
        case, rest = split(data, CASES[path.parent.name])
        assert rest == b""
        number = int(data[len(PREFIX):].split()[0])
        assert case is CASES[path.parent.name][number][1]


def test_the_past_findings_are_in_the_corpus():
    found = make_seeds.findings()
    assert found
    assert [path for path in found if not path.is_file()] == []
