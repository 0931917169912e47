"""What the tests share besides their fixtures (conftest.py): the key and
password of the test deployments, stand-ins for `datetime` and `jwt`, token
and record builders, and a way to run code in a fresh interpreter."""

from __future__ import annotations

import base64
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
