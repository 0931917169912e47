"""In-memory user records with bcrypt password hashes.

This module stands in for the real user store during development and in
tests. Records are kept in a registry on the class, and each subclass gets a
registry of its own, so a test can work on an isolated store with::

    class Users(User):
        bcrypt_rounds = 4

Password hashes are bcrypt hashes written the way Apache's ``htpasswd -B``
writes them (``$2y$`` prefix), so records can be loaded from, and compared
with, htpasswd files.
"""

from __future__ import annotations

import os
import re
import threading
from typing import Any, ClassVar

import bcrypt

__all__ = ["User"]

# bcrypt only looks at the first 72 bytes of a password. Older bcrypt
# releases silently drop the rest and newer ones raise, so the limit is
# enforced here to behave the same with either.
MAX_PASSWORD_BYTES = 72

# $2a$, $2b$ or $2y$, a two-digit cost from 04 to 31, then 22 characters of
# salt and 31 of digest in bcrypt's base-64 alphabet.
_BCRYPT_HASH = re.compile(rb"\$2[aby]\$(?:0[4-9]|[12][0-9]|3[01])\$[./A-Za-z0-9]{53}")


def _hash_bytes(hashed: object) -> bytes:
    """Answer ``hashed`` as bytes with a ``$2b$`` prefix, or raise ValueError.

    ``$2y$`` (PHP's and Apache's name) and ``$2b$`` are the same algorithm;
    the prefix is mapped so that any bcrypt release accepts the hash.
    """
    if isinstance(hashed, str):
        hashed = hashed.encode("utf-8")
    if not isinstance(hashed, bytes) or _BCRYPT_HASH.fullmatch(hashed) is None:
        raise ValueError(
            "stored password hash is not a bcrypt hash ($2y$, $2b$ or $2a$); "
            "this user store supports bcrypt only"
        )
    if hashed.startswith(b"$2y$"):
        hashed = b"$2b$" + hashed[4:]
    return hashed


def _password_bytes(password: str | bytes) -> bytes:
    """Answer a password for hashing as bytes; raise on bad type or length."""
    if isinstance(password, str):
        password = password.encode("utf-8")
    elif not isinstance(password, bytes):
        raise TypeError(f"password must be str or bytes, not {type(password).__name__}")
    if len(password) > MAX_PASSWORD_BYTES:
        raise ValueError(f"password is longer than {MAX_PASSWORD_BYTES} bytes")
    return password


def _check_name(name: object) -> str:
    """Answer ``name`` if it can name a record (and an htpasswd line)."""
    if not isinstance(name, str):
        raise TypeError(f"user name must be str, not {type(name).__name__}")
    if not name or ":" in name or "\n" in name or "\r" in name:
        raise ValueError(f"invalid user name {name!r}")
    return name


class User:
    """A user record: name, bcrypt password hash and profile fields.

    Records live in a registry on the class; every subclass starts with an
    empty registry of its own. Records compare by identity, so ``load``
    answers the same object for a name until it is replaced or removed.
    Profile fields other than ``display_name`` and ``email`` are kept in the
    ``unknown`` dict.
    """

    #: bcrypt cost used when hashing new passwords.
    bcrypt_rounds: ClassVar[int] = 12

    _records: ClassVar[dict[str, User]] = {}
    _lock: ClassVar[threading.RLock] = threading.RLock()

    name: str
    hashed_passwd: str
    display_name: str | None
    email: str | None
    unknown: dict[str, Any]

    def __init_subclass__(cls, **kwargs: Any) -> None:
        """Give each subclass its own empty registry and lock."""
        super().__init_subclass__(**kwargs)
        cls._records = {}
        cls._lock = threading.RLock()

    def __init__(
        self,
        name: str,
        hashed_passwd: str,
        *,
        display_name: str | None = None,
        email: str | None = None,
        **extra: Any,
    ) -> None:
        """Make a record without registering it (see ``add``)."""
        self.name = name
        self.hashed_passwd = hashed_passwd
        self.display_name = display_name
        self.email = email
        self.unknown = dict(extra)

    def __repr__(self) -> str:
        """Show the class and name only, never the password hash."""
        return f"{type(self).__name__}(name={self.name!r})"

    @classmethod
    def _hash_password(cls, password: str | bytes) -> str:
        """Answer a new ``$2y$`` bcrypt hash of ``password`` with a fresh salt."""
        salt = bcrypt.gensalt(rounds=cls.bcrypt_rounds, prefix=b"2b")
        hashed = bcrypt.hashpw(_password_bytes(password), salt)
        return "$2y$" + hashed[4:].decode("ascii")

    @classmethod
    def load(cls, name: object) -> User | None:
        """Answer the record named ``name``, or None if there is none.

        A name that is not a str answers None.
        """
        if not isinstance(name, str):
            return None
        return cls._records.get(name)

    @classmethod
    def validate_htpasswd(cls, password: object, hashed: str | bytes) -> bool:
        """Answer whether ``password`` matches the bcrypt hash ``hashed``.

        Both may be str (UTF-8) or bytes. A password of any other type, or
        one longer than bcrypt's 72-byte limit, answers False. Raises
        ValueError if ``hashed`` is not a bcrypt hash.
        """
        hashed_bytes = _hash_bytes(hashed)
        if isinstance(password, str):
            try:
                password = password.encode("utf-8")
            except UnicodeEncodeError:  # lone surrogates
                return False
        elif not isinstance(password, bytes):
            return False
        if len(password) > MAX_PASSWORD_BYTES:
            return False
        try:
            return bcrypt.checkpw(password, hashed_bytes)
        except ValueError as exc:
            raise ValueError(f"stored password hash is not a usable bcrypt hash: {exc}") from exc

    @classmethod
    def add(
        cls,
        name: str,
        password: str | bytes,
        *,
        display_name: str | None = None,
        email: str | None = None,
        **extra: Any,
    ) -> User:
        """Hash ``password``, store a new record and answer it.

        Raises ValueError if a user named ``name`` exists, or if the password
        is longer than 72 bytes; TypeError if either is of the wrong type.
        """
        _check_name(name)
        hashed = cls._hash_password(password)
        record = cls(name, hashed, display_name=display_name, email=email, **extra)
        with cls._lock:
            if name in cls._records:
                raise ValueError(f"user {name!r} already exists")
            cls._records[name] = record
        return record

    @classmethod
    def set_password(cls, name: str, password: str | bytes) -> None:
        """Store a new hash (with a new salt) of ``password`` for ``name``.

        Raises KeyError if there is no such user.
        """
        record = cls.load(name)
        if record is None:
            raise KeyError(name)
        record.hashed_passwd = cls._hash_password(password)

    @classmethod
    def remove(cls, name: str) -> None:
        """Remove the record named ``name``; KeyError if there is none."""
        with cls._lock:
            del cls._records[name]

    @classmethod
    def clear(cls) -> None:
        """Remove all records."""
        with cls._lock:
            cls._records.clear()

    @classmethod
    def load_htpasswd(cls, path: str | os.PathLike[str]) -> int:
        """Add the records of an Apache htpasswd file and answer how many were read.

        Each line is ``name:hash`` with a bcrypt hash; surrounding whitespace
        is stripped and blank lines and ``#`` comments are skipped. A record
        replaces any existing one of the same name. A malformed line raises
        ValueError naming its line number, and then no record is added.
        """
        entries: list[tuple[str, str]] = []
        with open(path, encoding="utf-8") as f:
            for lineno, raw in enumerate(f, start=1):
                line = raw.strip()
                if not line or line.startswith("#"):
                    continue
                name, sep, hashed = line.partition(":")
                if not sep or not name or not hashed:
                    raise ValueError(f"{os.fspath(path)}, line {lineno}: expected 'name:hash'")
                try:
                    _hash_bytes(hashed)
                except ValueError:
                    raise ValueError(
                        f"{os.fspath(path)}, line {lineno}: hash for {name!r} is not a bcrypt hash"
                    ) from None
                entries.append((name, hashed))
        with cls._lock:
            for name, hashed in entries:
                cls._records[name] = cls(name, hashed)
        return len(entries)

    def get_display_data(self) -> dict[str, Any]:
        """Answer a new dict of this record's fields.

        Keys are ``name``, ``display_name``, ``email`` and ``hashed_passwd``
        in that order, then ``_unknown`` (a copy of the extra fields) only
        when the record has extra fields.
        """
        data: dict[str, Any] = {
            "name": self.name,
            "display_name": self.display_name,
            "email": self.email,
            "hashed_passwd": self.hashed_passwd,
        }
        if self.unknown:
            data["_unknown"] = dict(self.unknown)
        return data
