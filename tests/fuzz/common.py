"""What every fuzz target shares: the twin, the comparison and the entry.

A target defines `call(draw, implementation, log, patch, now, state)`, which
builds its inputs from the grammar (grammar.py), calls one operation of
`implementation` and answers the operation's answer; what to compare besides
it, the caller's payload, it puts into `state["payload"]`. `main(call, name)`
hands it to atheris, with the target's cases of the suite (cases.py): an input that names one of them
builds that case, the rest of the input feeding the other choices. Each input runs on
the module and on the twin through helpers.run_both, and the target fails,
naming every difference that helpers.differences finds, when the two differ
in the answer, in the exception's type and text, in the calls made to the
stand-ins, in what became of the payload or in the reference counts of the
objects handed over.

`replay(call, name, files)` runs the inputs of files once, without the engine.
"""

from __future__ import annotations

import gc
import sys
import time
import types
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import jwt as real_jwt  # noqa: E402
import pytest  # noqa: E402

import authenticator  # noqa: E402
from cases import CASES, split  # noqa: E402
from grammar import ADDRESS, Draw, Text, describe  # noqa: E402
from helpers import differences, make_twin, outcome, run_both  # noqa: E402

class Finding(AssertionError):
    """The module and the twin differ on an input."""


def _instrumented_twin():
    """The twin, with its functions instrumented for atheris when the engine
    is there, so that its branches count as coverage too."""
    twin = make_twin()
    try:
        import atheris
    except ImportError:
        return twin
    for value in list(vars(twin).values()):
        if isinstance(value, type) and value.__module__ == twin.__name__:
            for name, member in list(vars(value).items()):
                function = getattr(member, "__func__", member)
                if hasattr(function, "__code__"):
                    atheris.instrument_func(function)
        elif hasattr(value, "__code__") and value.__module__ == twin.__name__:
            atheris.instrument_func(value)
    return twin


TWIN = None


class _Throwaway(real_jwt.PyJWTError):
    pass


def forget_prepared_key(implementation) -> None:
    """Leaves the key that `implementation` keeps prepared (the module's one
    entry for the process, the twin's `_prepared`) one of throwaway objects.

    What an input's run keeps there outlives the run: the key, or an object
    that a stand-in's Key.load made from it, may be one that the next run
    counts too (KEY, a one-character text or bytes), so that the count of
    the twin's run would hold a reference of the module's run. A callback
    parsed under a `jwt` and a key of their own makes each forget."""

    def decode(*args, **kwargs):
        raise _Throwaway("thrown away")

    key_class = type("Key", (), {"load": staticmethod(lambda key, algorithm: object())})
    throwaway = types.SimpleNamespace(Key=key_class, decode=decode, PyJWTError=_Throwaway)
    saved = implementation.jwt
    implementation.jwt = throwaway
    try:
        cls = type("Throwaway", (implementation.LocalAuthenticator,), {"key": b"throwaway"})
        cls.parse_callback({"token": "thrown.away.token"})
    finally:
        implementation.jwt = saved


def provider(data: bytes):
    import atheris

    return atheris.FuzzedDataProvider(data)


def check(call, data: bytes, cases=()) -> None:
    """Runs one input on both implementations; raises Finding if they differ.
    `cases` are the target's cases of the suite, which an input may name."""
    global TWIN
    if TWIN is None:
        TWIN = _instrumented_twin()
        # What is alive by now lives to the end: the collections that the
        # reference counts wait for look only at what an input makes.
        gc.freeze()
    now = int(time.time())
    case, data = split(data, cases)

    def scenario(implementation, log, patch):
        # Neither run may count what the other one's kept key holds.
        for each in (authenticator, TWIN):
            forget_prepared_key(each)
        draw = Draw(provider(data), case)
        Text.log = log
        state = {}
        try:
            result = outcome(lambda: call(draw, implementation, log, patch, now, state))
        finally:
            Text.log = None
        if result[0] == "answer":
            result = ("answer", describe(result[1], log))
        else:
            result = (result[0], result[1], ADDRESS.sub("", result[2]))
        return result, state.get("payload", "(no payload)")

    module, twin = run_both(pytest.MonkeyPatch(), scenario, twin=TWIN)
    found = differences(module, twin)
    if found:
        raise Finding("the module and the twin differ:\n" + "\n".join(found))


def main(call, name: str) -> None:
    import atheris

    cases = CASES[name]

    def one_input(data: bytes) -> None:
        check(call, data, cases)

    atheris.Setup(sys.argv, one_input)
    atheris.Fuzz()


def replay(call, name: str, paths) -> None:
    for path in paths:
        check(call, Path(path).read_bytes(), CASES[name])
