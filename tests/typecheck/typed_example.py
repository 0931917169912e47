"""The module used the way a typed host application uses it.

tools/check-types.sh checks this file with mypy --strict and with pyright
(strict), which must both accept it, and then runs it.
"""

from __future__ import annotations

import secrets
from typing import Any

import authenticator
from authenticator import Authenticator, LocalAuthenticator
from kov_meta_auth.user import User


class Users(User):
    bcrypt_rounds = 4


class SignIn(LocalAuthenticator):
    user_engine = Users
    key = secrets.token_urlsafe(64)
    CALLBACK_TOKEN_LIFETIME = 30
    PASSWORD_TOKEN_LIFETIME = 600.5


def settings() -> tuple[object, str | bytes, float, str]:
    engine = SignIn.user_engine
    assert engine.load(name="nobody") is None
    key: str | bytes = SignIn.key
    lifetime: int | float = SignIn.CALLBACK_TOKEN_LIFETIME + SignIn.PASSWORD_TOKEN_LIFETIME
    name: str = SignIn.CALLBACK_TOKEN_NAME
    return engine, key, lifetime, name


def sign_in(form: dict[str, Any]) -> tuple[str, dict[str, Any], dict[str, Any], str]:
    token: str = SignIn.authenticate(form, token_info={"scope": "mail"})
    if not token:
        return "", {}, {}, ""
    user_id, token_info, state = SignIn.parse_callback({"token": token})
    profile, access_info = SignIn.refresh(user_id, token_info)
    record = Users.load(name=user_id)
    profile_again, _ = SignIn.refresh(user_id, {}, user_object=record)
    assert profile_again == profile
    return user_id, profile, access_info, state


def reset(user_id: str) -> User | None:
    token: str = SignIn.get_password_reset_token(user_id=user_id)
    record = SignIn.parse_password_reset_token({"token": token})
    if not record:
        return None
    name: str = record.name
    assert name == user_id
    return record


def hooks() -> tuple[str | None, tuple[str, dict[str, Any], str] | None]:
    return Authenticator.authenticate({}, {}), Authenticator.parse_callback({})


def module_names() -> float:
    assert issubclass(authenticator.jwt.ExpiredSignatureError, authenticator.jwt.PyJWTError)
    assert issubclass(Users, authenticator.User)
    return authenticator.datetime.now().timestamp()


def main() -> None:
    Users.add("alice", "correct horse battery staple", email="alice@example.org")
    form: dict[str, Any] = {"username": "alice", "password": "correct horse battery staple", "state": "/inbox"}
    user_id, profile, access_info, state = sign_in(form)
    assert (user_id, access_info, state) == ("alice", {"scope": "mail"}, "/inbox"), (user_id, state)
    assert "hashed_passwd" not in profile
    assert reset("alice") is Users.load(name="alice")
    assert reset("nobody") is None
    assert hooks() == (None, None)
    assert settings()[3] == "kov_callback_token"
    assert module_names()
    print("typed example: ok")


if __name__ == "__main__":
    main()
