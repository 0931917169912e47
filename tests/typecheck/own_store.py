"""A user store of one's own, written as the README says: the two class
methods `load` and `validate_htpasswd` over one's own storage, deriving from
nothing of the module's or the user store package's.

tools/check-types.sh checks this file with mypy --strict and with pyright
(strict), which must both accept it, and then runs it. The record type of
the store is what `parse_password_reset_token` answers on a class that uses
it, and `assert_type` makes either checker fail if it were lost.
"""

from __future__ import annotations

import secrets
from typing import TYPE_CHECKING, Any, ClassVar, Literal

import bcrypt

from authenticator import LocalAuthenticator

if TYPE_CHECKING:
    from typing_extensions import assert_type


class Account:
    def __init__(self, name: str, hashed_passwd: str, email: str) -> None:
        self.name = name
        self.hashed_passwd = hashed_passwd
        self.email = email

    def get_display_data(self) -> dict[str, Any]:
        return {"name": self.name, "email": self.email, "hashed_passwd": self.hashed_passwd}


class Accounts:
    """The accounts, by name (a database table in a real application)."""

    rows: ClassVar[dict[str, Account]] = {}

    @classmethod
    def load(cls, name: str) -> Account | None:
        return cls.rows.get(name)

    @classmethod
    def validate_htpasswd(cls, password: str, hashed: str) -> bool:
        return bcrypt.checkpw(password.encode(), hashed.encode())

    @classmethod
    def add(cls, name: str, password: str, email: str) -> None:
        hashed = bcrypt.hashpw(password.encode(), bcrypt.gensalt(rounds=4)).decode()
        cls.rows[name] = Account(name, hashed, email)


class SignIn(LocalAuthenticator):
    user_engine = Accounts
    key = secrets.token_urlsafe(64)


def reset(token: str) -> Account | None:
    record = SignIn.parse_password_reset_token({"token": token})
    if TYPE_CHECKING:
        assert_type(record, Account | Literal[""])
    return record or None


def main() -> None:
    Accounts.add("alice", "correct horse battery staple", "alice@example.org")
    form = {"username": "alice", "password": "correct horse battery staple"}
    token = SignIn.authenticate(form, {})
    user_id, _, _ = SignIn.parse_callback({"token": token})
    profile, _ = SignIn.refresh(user_id, {})
    assert profile == {"name": "alice", "email": "alice@example.org"}, profile
    assert reset(SignIn.get_password_reset_token("alice")) is Accounts.rows["alice"]
    assert reset("not a token") is None
    print("own store: ok")


if __name__ == "__main__":
    main()
