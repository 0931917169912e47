"""What the tests share besides their fixtures (conftest.py): the key and
password of the test deployments, stand-ins for `datetime` and `jwt`, token
and record builders, and a way to run code in a fresh interpreter."""

from __future__ import annotations

import base64
import gc
import importlib.util
import inspect
import json
import os
import re
import subprocess
import sys
import textwrap
import time
import types
from pathlib import Path

import jwt as real_jwt

import authenticator

# A signing key of the length HMAC-SHA512 wants (64 bytes and more).
KEY = "k3y-for-tests-" + "0123456789abcdef" * 4
OTHER_KEY = "another-k3y-" + "fedcba9876543210" * 4

PASSWORD = "correct horse battery staple"

TOKEN_NAME = "kov_callback_token"

TWIN_PATH = Path(__file__).with_name("twin.py")


class Clock:
    """Stands in for `datetime`: now().timestamp() answers `value`. Every call
    of `now` is counted, and with a `log`, `now` and `timestamp` are noted."""

    def __init__(self, value: float = 1_700_000_000.25, log: list | None = None) -> None:
        self.value = value
        self.calls = 0
        self._log = log

    def now(self):
        self.calls += 1
        if self._log is not None:
            self._log.append(("now",))
        return types.SimpleNamespace(timestamp=self.timestamp)

    def timestamp(self):
        if self._log is not None:
            self._log.append(("timestamp",))
        return self.value


def prepared_key(key, algorithm="HS512"):
    """The key as the tests give it to PyJWT, as the module does: a `jwt.Key`
    for a text or bytes HMAC secret where PyJWT has `Key` (from 2.16 on,
    which deprecates raw keys), the key itself otherwise."""
    if hasattr(real_jwt, "Key") and type(key) in (str, bytes) and key and algorithm.startswith("HS"):
        return real_jwt.Key.load(key, algorithm)
    return key


def is_prepared(passed, key) -> bool:
    """Whether `passed` is what the module gives PyJWT for `key`: a `jwt.Key`
    for HS512 made from it where PyJWT has `Key`, the key itself otherwise."""
    if not hasattr(real_jwt, "Key"):
        return passed is key
    raw = key.encode() if isinstance(key, str) else key
    return isinstance(passed, real_jwt.Key) and passed.algorithm_name == "HS512" and passed.prepared == raw


class RecordingJWT:
    """The real `jwt`, with every call of encode and decode recorded."""

    def __init__(self) -> None:
        self.calls: list[tuple[str, tuple, dict]] = []

    def encode(self, *args, **kwargs):
        self.calls.append(("encode", args, kwargs))
        return real_jwt.encode(*args, **kwargs)

    def decode(self, *args, **kwargs):
        self.calls.append(("decode", args, kwargs))
        return real_jwt.decode(*args, **kwargs)

    def __getattr__(self, name):
        return getattr(real_jwt, name)


def claims_of(token: str) -> dict:
    """The claims of a token, in the order of its JSON, unverified."""
    body = token.split(".")[1]
    return json.loads(real_jwt.utils.base64url_decode(body))


def header_of(token: str) -> dict:
    return real_jwt.get_unverified_header(token)


README = Path(__file__).resolve().parent.parent / "README.md"


def readme_block(marker: str) -> str:
    """The one fenced python block of README.md between the
    `<!-- MARKER:start -->` and `<!-- MARKER:end -->` lines."""
    pattern = re.compile(
        rf"^<!-- {marker}:start -->\n```python\n(.*?)^```\n<!-- {marker}:end -->$", re.DOTALL | re.MULTILINE
    )
    blocks = pattern.findall(README.read_text(encoding="utf-8"))
    assert len(blocks) == 1, f"README.md must hold one marked python block between the {marker} markers"
    return blocks[0]


def run_python(
    code: str, *, path: list[str] | None = None, env_overrides: dict[str, str] | None = None
) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter, with `path` in front of sys.path
    and `env_overrides` in its environment."""
    env = dict(os.environ)
    env.update(env_overrides or {})
    if path:
        env["PYTHONPATH"] = os.pathsep.join([*path, env.get("PYTHONPATH", "")])
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )


def b64(data: bytes) -> str:
    """base64url without padding, as JWTs encode their parts."""
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def outcome(call):
    """What a call does, in a form that compares: ("answer", its answer), or
    ("raised", the exception's type, its text)."""
    try:
        return ("answer", call())
    except Exception as error:  # noqa: BLE001 - every failure is compared
        return ("raised", type(error), str(error))


class Record:
    """A user record with only the attributes given, false when `truth` is."""

    def __init__(self, *, truth: bool = True, **attributes) -> None:
        self.__dict__.update(attributes)
        self._truth = truth

    def __bool__(self) -> bool:
        return self._truth


def form(**extra) -> dict:
    """The sign-in form that alice posts."""
    return {"username": "alice", "password": PASSWORD, "state": "/after/sign-in", **extra}


def deployment(base=authenticator.LocalAuthenticator, **settings) -> type:
    """A deployment's subclass of `base`, signing with KEY unless told."""
    return type("Deployment", (base,), {"key": KEY, **settings})


def callback_claims(**changes) -> dict:
    """The claims of alice's callback token, valid for the next hour; a change
    to None drops a claim."""
    claims = {"user_id": "alice", "name": TOKEN_NAME, "exp": int(time.time()) + 3600,
              "token_info": {"a": 1}, "state": "/s", **changes}
    return {name: value for name, value in claims.items() if value is not None}


# ---------------------------------------------------------------------------
# The module against its twin: tests/test_twin_differential.py and the fuzz
# targets (tests/fuzz/) run the same scenario on both and compare here.
# ---------------------------------------------------------------------------


def make_twin():
    """A fresh copy of the twin (tests/twin.py), whose globals a scenario may
    replace without touching any other copy."""
    spec = importlib.util.spec_from_file_location("twin", TWIN_PATH)
    twin = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(twin)
    return twin


class Log(list):
    """The events of one run: what the scenario notes, and the objects it
    hands to the implementation or gets back from it (`witness`), whose
    reference counts are noted once the run is over. A reference that the
    module keeps, and the twin does not, shows there as a count one higher."""

    def __init__(self) -> None:
        super().__init__()
        self.witnessed: list = []

    def note(self, *event):
        self.append(event)

    def witness(self, value):
        self.witnessed.append(value)
        return value

    def reference_counts(self) -> tuple:
        gc.collect()
        # Less the reference of the list and of getrefcount's argument.
        return tuple(sys.getrefcount(value) - 2 for value in self.witnessed)


def run_both(monkeypatch, scenario, twin=None):
    """Runs `scenario(implementation, log, patch)` on the module and on the
    twin (a fresh copy unless given), each with its own log and with the
    replacements made through `patch` undone afterwards, and answers both
    (outcome, log) pairs."""
    results = []
    for implementation in (authenticator, twin if twin is not None else make_twin()):
        log = Log()
        with monkeypatch.context() as patch:
            result = outcome(lambda: scenario(implementation, log, patch))
            if log.witnessed:
                log.note("reference counts", log.reference_counts())
        log.witnessed.clear()
        results.append((result, list(log)))
    return results


# The message of an unexpected keyword and the suggestion that 3.13 and later
# append to it for a Python function: one of the function's parameter names.
# The keyword between the quotes is the text as str() gives it, which may
# hold any character (a line break, a quote, a text like the suggestion);
# the message of the module, which has no suggestion, ends with its quote.
_KEYWORD_SUGGESTION = re.compile(
    r"\A([\w.]+\(\) got an unexpected keyword argument '.*')\. Did you mean '[^\W\d]\w*'\?\Z", re.DOTALL)


def _without_keyword_suggestion(text: str) -> str:
    return _KEYWORD_SUGGESTION.sub(r"\1", text)


def _exception_text(rewrite):
    """A rewrite of an outcome that applies ``rewrite`` to a raised
    exception's text and leaves any other outcome as it is."""
    def rewritten(value):
        if len(value) == 3 and value[0] == "raised" and isinstance(value[2], str):
            return (value[0], value[1], rewrite(value[2]))
        return value

    return rewritten


def _cleaned_docstring(value):
    if len(value) == 2 and value[0] == "docstring" and isinstance(value[1], str):
        return ("docstring", inspect.cleandoc(value[1]))
    return value


# Where the module and the twin differ on purpose, the one list of them: each
# entry names the difference and rewrites a part of an outcome (a tuple) so
# that the two forms compare equal. The empty key is not here: the twin
# refuses it as the module does (twin._sign and the two parses).
DELIBERATE_DIFFERENCES = [
    # From 3.13 on the interpreter appends a suggestion to the unexpected
    # keyword message of a Python function (the twin's); the module's
    # message is the fixed text of 3.10, "%s() got an unexpected keyword
    # argument '%s'".
    ("unexpected keyword: the interpreter's suggestion", _exception_text(_without_keyword_suggestion)),
    # From 3.13 on the compiler strips the common indentation of the twin's
    # docstrings; the module's are the texts as written, indentation and all.
    # A scenario answers ("docstring", text) for a docstring it compares.
    ("docstrings: the compiler's dedent", _cleaned_docstring),
]


def _tolerated(value):
    """An outcome with every part rewritten by the entries of
    DELIBERATE_DIFFERENCES; the outcomes of scenarios nest."""
    if isinstance(value, list):
        return [_tolerated(item) for item in value]
    if isinstance(value, tuple):
        value = tuple(_tolerated(item) for item in value)
        for _, rewrite in DELIBERATE_DIFFERENCES:
            value = rewrite(value)
    return value


def differences(module, twin) -> list[str]:
    """How two (outcome, log) pairs of run_both differ: the answer or the
    exception's type and text (less DELIBERATE_DIFFERENCES), and each logged
    event that is not the same (the payload as the scenario left it, the
    calls made, the reference counts), empty when they agree."""
    found = []
    (module_outcome, module_log), (twin_outcome, twin_log) = module, twin
    module_outcome, twin_outcome = _tolerated(module_outcome), _tolerated(twin_outcome)
    if module_outcome != twin_outcome:
        found.append(f"outcome: module {module_outcome!r}, twin {twin_outcome!r}")
    for index in range(max(len(module_log), len(twin_log))):
        ours = module_log[index] if index < len(module_log) else "(nothing)"
        theirs = twin_log[index] if index < len(twin_log) else "(nothing)"
        if ours != theirs:
            found.append(f"event {index}: module {ours!r}, twin {theirs!r}")
    return found


def assert_same(module, twin) -> None:
    found = differences(module, twin)
    assert not found, "the module and the twin differ:\n" + "\n".join(found)
