"""The fuzz targets' committed corpus (tests/fuzz/corpus/) against the
suite's tables it is written from (tests/fuzz/cases.py): a table changed
without the seeds written again (tools/fuzz.sh seeds) would leave the
fuzzer starting from cases that the suite no longer has, and a past
finding's input must stay in the corpus. Also what the targets' comparison
(tests/fuzz/common.py) needs of the implementations to count each run's
references alone."""

from __future__ import annotations

import sys
import types
from pathlib import Path

import jwt as real_jwt
import pytest

import authenticator
from helpers import make_twin

sys.path.insert(0, str(Path(__file__).resolve().parent / "fuzz"))

import make_seeds  # noqa: E402
from cases import CASES, PREFIX, split  # noqa: E402
from common import forget_prepared_key  # noqa: E402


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


@pytest.mark.parametrize("implementation", [authenticator, make_twin()], ids=["module", "twin"])
def test_forgetting_the_kept_key_lets_go_of_what_a_run_prepared(monkeypatch, implementation):
    """What a run's Key.load prepared is kept past the run; once forgotten,
    nothing of it is, so that the other implementation's run counts none
    of its references."""
    prepared = ("prepared", "k" * 64)

    def decode(*args, **kwargs):
        raise real_jwt.InvalidSignatureError("bad signature")

    key_class = type("Key", (), {"load": staticmethod(lambda key, algorithm: prepared)})
    jwt = types.SimpleNamespace(Key=key_class, decode=decode, PyJWTError=real_jwt.PyJWTError)
    monkeypatch.setattr(implementation, "jwt", jwt)
    cls = type("Deployed", (implementation.LocalAuthenticator,), {"key": "k" * 64})
    alone = sys.getrefcount(prepared)
    assert cls.parse_callback({"token": "header.claims.signature"}) == ("", {}, "")
    assert sys.getrefcount(prepared) == alone + 1
    forget_prepared_key(implementation)
    assert sys.getrefcount(prepared) == alone
    assert implementation.jwt is jwt
