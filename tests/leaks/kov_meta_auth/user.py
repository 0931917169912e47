"""In-memory user records for the reference-leak check.

It offers the part of the user store that the module calls (``load``,
``validate_htpasswd``, and on records ``name``, ``hashed_passwd`` and
``get_display_data()``), plus ``add``, ``set_password`` and ``remove`` to set
a check up. Passwords are hashed with salted SHA-256 from the standard
library, so that the debug interpreter needs no compiled package of its own.
Each subclass keeps a registry of its own, as with the development store.
"""

from __future__ import annotations

import hashlib
import hmac
import secrets
from typing import Any, ClassVar

__all__ = ["User"]


def _digest(salt: str, password: str) -> str:
    return hashlib.sha256((salt + password).encode("utf-8")).hexdigest()


class User:
    _records: ClassVar[dict[str, User]] = {}

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        cls._records = {}

    def __init__(self, name: str, hashed_passwd: str, **fields: Any) -> None:
        self.name = name
        self.hashed_passwd = hashed_passwd
        self.display_name = fields.pop("display_name", None)
        self.email = fields.pop("email", None)
        self.unknown = fields

    def __repr__(self) -> str:
        return f"{type(self).__name__}(name={self.name!r})"

    @staticmethod
    def hash_password(password: str) -> str:
        salt = secrets.token_hex(8)
        return f"sha256${salt}${_digest(salt, password)}"

    @classmethod
    def add(cls, name: str, password: str, **fields: Any) -> User:
        record = cls(name, cls.hash_password(password), **fields)
        cls._records[name] = record
        return record

    @classmethod
    def set_password(cls, name: str, password: str) -> None:
        cls._records[name].hashed_passwd = cls.hash_password(password)

    @classmethod
    def remove(cls, name: str) -> None:
        del cls._records[name]

    @classmethod
    def load(cls, name: object) -> User | None:
        return cls._records.get(name) if isinstance(name, str) else None

    @classmethod
    def validate_htpasswd(cls, password: object, hashed: str) -> bool:
        if not isinstance(password, str):
            return False
        _, salt, digest = hashed.split("$")
        return hmac.compare_digest(_digest(salt, password), digest)

    def get_display_data(self) -> dict[str, Any]:
        data: dict[str, Any] = {
            "name": self.name,
            "display_name": self.display_name,
            "email": self.email,
            "hashed_passwd": self.hashed_passwd,
        }
        if self.unknown:
            data["_unknown"] = dict(self.unknown)
        return data
