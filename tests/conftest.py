"""Shared fixtures: an isolated user store, configured authenticator classes,
a controllable clock and a recording `jwt`."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
import types

import jwt as real_jwt
import pytest

import authenticator
from kov_meta_auth.user import User

# A signing key of the length HMAC-SHA512 wants (64 bytes and more).
KEY = "k3y-for-tests-" + "0123456789abcdef" * 4
OTHER_KEY = "another-k3y-" + "fedcba9876543210" * 4

PASSWORD = "correct horse battery staple"


@pytest.fixture
def users():
    """A user store of its own, holding alice."""

    class Users(User):
        bcrypt_rounds = 4

    Users.add("alice", PASSWORD, display_name="Alice Liddell", email="alice@example.org")
    return Users


@pytest.fixture
def local(users):
    """A deployment's LocalAuthenticator: its own key and user store."""

    class Local(authenticator.LocalAuthenticator):
        key = KEY
        user_engine = users

    return Local


class Clock:
    """Stands in for `datetime` on the module: now().timestamp() answers
    `value`, and every call is counted."""

    def __init__(self, value: float) -> None:
        self.value = value
        self.calls = 0

    def now(self):
        self.calls += 1
        return types.SimpleNamespace(timestamp=lambda: self.value)


@pytest.fixture
def clock(monkeypatch):
    """Replaces the module's `datetime`; set `clock.value` to move time."""
    fake = Clock(1_700_000_000.25)
    monkeypatch.setattr(authenticator, "datetime", fake)
    return fake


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


@pytest.fixture
def recording_jwt(monkeypatch):
    recorder = RecordingJWT()
    monkeypatch.setattr(authenticator, "jwt", recorder)
    return recorder


def claims_of(token: str) -> dict:
    """The claims of a token, in the order of its JSON, unverified."""
    body = token.split(".")[1]
    return json.loads(real_jwt.utils.base64url_decode(body))


def header_of(token: str) -> dict:
    return real_jwt.get_unverified_header(token)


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
