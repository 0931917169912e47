"""The odd cases that the suite already knows, as the seeds of the corpus.

Each case is taken from a table of tests/tables.py, which the ordinary
tests run too, so that one list serves both: the lifetimes, clock readings,
user stores, `jwt` stand-ins, token names, keys and stored hashes,
payloads, token infos, wrong calls and attributes of the operations that
the differential, bad-input and operation tests run.
A case is a dict of settings for the grammar's builders (grammar.py): a
builder that a case names takes the case's value instead of drawing one,
and every other choice falls to the usual sign-in of the suite.

An input that begins with `PREFIX`, a case number and a line break runs
that case of its target's list (`CASES`), with the bytes after the line
break feeding the grammar's other choices; tests/fuzz/make_seeds.py writes
one such input per case into tests/fuzz/corpus/TARGET/. Any other input is
the grammar's alone.
"""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import tables  # noqa: E402

PREFIX = b"suite case "


def _values(table):
    """(id, value) of each entry of a table of pytest.param or plain values."""
    parameter_set = type(pytest.param(None))
    found = []
    for entry in table:
        if isinstance(entry, parameter_set):
            found.append((entry.id, entry.values[0] if len(entry.values) == 1 else entry.values))
        else:
            found.append((entry if isinstance(entry, str) else repr(entry), entry))
    return found


def _cases(name, table, build=lambda value: value):
    return [(f"{name} {label}", build(value)) for label, value in _values(table)]


LIFETIMES = (_cases("lifetime", tables.LIFETIMES, lambda value: {"lifetime": value})
             + _cases("lifetime", tables.WRONG_LIFETIMES, lambda value: {"lifetime": value}))
TIMESTAMPS = _cases("timestamp", tables.TIMESTAMPS, lambda value: {"timestamp": value})
ENGINES = (_cases("user store", tables.ENGINES, lambda kind: {"engine kind": kind})
           + _cases("user store", tables.ENGINES_WITHOUT_LOAD, lambda engine: {"engine": engine}))
JWTS = _cases("jwt", tables.JWTS, lambda kind: {"jwt": (kind, tables.CALLBACK_CLAIMS)})
TOKEN_NAMES = [
    (f"token name {claimed!r} against {expected!r}",
     {"jwt": ("module", dict(tables.CALLBACK_CLAIMS, name=claimed)), "token name": expected})
    for expected in tables.EXPECTED_NAMES for claimed in tables.CLAIMED_NAMES
]
FINGERPRINT_REFUSALS = _cases("fingerprint", tables.FINGERPRINT_REFUSALS,
                              lambda pair: {"key": pair[0], "stored hash": pair[1]})
PAYLOADS = (_cases("payload", tables.NOT_MAPPINGS, lambda value: {"payload": value})
            + _cases("payload", tables.MAPPING_TYPES, lambda kind: {"mapping type": kind}))
TOKEN_INFOS = _cases("token info", tables.UNENCODABLE, lambda value: {"token info": value})
CALLS = (_cases("call", tables.WRONG_CALLS, lambda call: {"call": call})
         + [(f"call of {operation} with the keyword {keyword!r}",
             {"call": ("LocalAuthenticator", operation, args, {keyword: 1})})
            for operation, args, keyword in tables.UNKNOWN_KEYWORDS])
# What the operation tests' table holds of each operation: its parameters,
# defaults, annotations and docstring.
ATTRIBUTES = [(f"attribute {cls.__name__}.{name} {attribute}",
               {"attribute": (cls.__name__, name, attribute)})
              for cls, name, *_ in tables.OPERATIONS
              for attribute in ("signature", "__defaults__", "__annotations__", "__doc__")]

# Each target's cases: those of the tables that the suite runs on its
# operation, in a fixed order, so that the seeds have the same bytes on
# every run.
CASES = {
    "authenticate": ENGINES + JWTS + LIFETIMES + TIMESTAMPS + PAYLOADS + TOKEN_INFOS,
    "refresh": ENGINES + TOKEN_INFOS,
    "parse_callback": JWTS + TOKEN_NAMES + PAYLOADS,
    "get_password_reset_token": ENGINES + LIFETIMES + TIMESTAMPS + FINGERPRINT_REFUSALS,
    "parse_password_reset_token": ENGINES + FINGERPRINT_REFUSALS + PAYLOADS,
    "argument_binding": CALLS + ATTRIBUTES,
}


def split(data: bytes, cases):
    """The case that an input names, or None, and the bytes for the grammar."""
    if not data.startswith(PREFIX) or not cases:
        return None, data
    head, _, rest = data[len(PREFIX):].partition(b"\n")
    digits = head.split(b" ", 1)[0]
    if not digits.isdigit():
        return None, data
    return cases[int(digits) % len(cases)][1], rest


def seed(cases, number: int) -> bytes:
    """The input of one case: its number and, for a reader, its name."""
    label = cases[number][0].encode("ascii", "backslashreplace").replace(b"\n", b" ")
    return PREFIX + b"%d %s\n" % (number, label)
