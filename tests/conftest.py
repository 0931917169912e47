"""Shared fixtures: an isolated user store, configured authenticator classes,
a controllable clock and a recording `jwt`. The helpers they share with the
tests are in helpers.py."""

from __future__ import annotations

import jwt as real_jwt
import pytest

import authenticator
from helpers import KEY, PASSWORD, Clock, RecordingJWT
from kov_meta_auth.user import User


def pytest_configure(config):
    """PyJWT 3 raises TypeError where PyJWT 2.16 and later warn with
    RemovedInPyjwt3Warning (a raw key, say): the suite takes each such
    warning as that error, so that it passes only as it would on PyJWT 3."""
    if hasattr(getattr(real_jwt, "warnings", None), "RemovedInPyjwt3Warning"):
        config.addinivalue_line("filterwarnings", "error::jwt.warnings.RemovedInPyjwt3Warning")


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


@pytest.fixture
def clock(monkeypatch):
    """Replaces the module's `datetime`; set `clock.value` to move time."""
    fake = Clock(1_700_000_000.25)
    monkeypatch.setattr(authenticator, "datetime", fake)
    return fake


@pytest.fixture
def recording_jwt(monkeypatch):
    recorder = RecordingJWT()
    monkeypatch.setattr(authenticator, "jwt", recorder)
    return recorder


