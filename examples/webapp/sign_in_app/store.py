"""The web application's storage: the database, its users and their
passwords, through SQLAlchemy.

Every table is defined by the module that uses it, on this module's
``metadata``: ``users`` here, the outbox in mail.py, the rate-limit counters
and the password checks in progress in limits.py; ``create_tables`` makes
them all.

``UserStore`` is the user class that the authenticator module is given as
``user_engine``: its ``load(name=...)`` answers a ``UserRecord`` (``name``,
``hashed_passwd``, the profile fields and ``get_display_data()``) or None,
and its ``validate_htpasswd(password, hashed)`` checks a password against a
bcrypt hash. To plug in a store of your own, write a class with those two
class methods over it.

Every write is one statement in a transaction of its own, so that several
worker processes can share the database, SQLite included: a password is
replaced only if the stored hash is still the expected one, and a counter is
raised and read back in the same statement.
"""

from __future__ import annotations

import datetime
import hmac
import os
import re
import secrets
import time
from dataclasses import dataclass, field
from typing import Any, ClassVar

import bcrypt
import sqlalchemy as sa
from sqlalchemy.exc import IntegrityError, OperationalError, ProgrammingError

# bcrypt reads no further than 72 bytes of a password; longer ones are refused
# rather than cut.
MAX_PASSWORD_BYTES = 72

# $2a$, $2b$ or $2y$ (htpasswd -B writes $2y$), a cost of 04 to 31, 53 characters.
_BCRYPT_HASH = re.compile(r"\$2[aby]\$(0[4-9]|[12][0-9]|3[01])\$[./A-Za-z0-9]{53}")

metadata = sa.MetaData()

users = sa.Table(
    "users",
    metadata,
    sa.Column("name", sa.String(200), primary_key=True),
    sa.Column("hashed_passwd", sa.String(100), nullable=False),
    sa.Column("display_name", sa.String(200)),
    sa.Column("email", sa.String(320)),
    # Further profile fields, shown on the profile page.
    sa.Column("extra", sa.JSON, nullable=False, default=dict),
    # Raised at every sign-out and password change: a session remembers the
    # value it was made under and ends when it no longer matches.
    sa.Column("session_counter", sa.Integer, nullable=False, default=0),
)

def _owner_only(path: str) -> None:
    """Make the SQLite file at ``path`` readable by its owner only, before
    SQLite opens it: it holds password hashes and, with the outbox, live
    reset links. SQLite gives its -wal and -shm files the mode of the
    database file; those of an older database are put right here too."""
    os.close(os.open(path, os.O_RDWR | os.O_CREAT, 0o600))
    for name in (path, path + "-wal", path + "-shm", path + "-journal"):
        try:
            os.chmod(name, 0o600)
        except FileNotFoundError:
            pass


def make_engine(url: str) -> sa.Engine:
    """An engine for ``url``; SQLite gets the settings that let several
    processes write to one file (WAL journal, a wait for the write lock)."""
    if url.startswith("sqlite"):
        database = sa.engine.make_url(url).database
        if database and database != ":memory:" and not database.startswith("file:"):
            _owner_only(database)
        engine = sa.create_engine(url, connect_args={"timeout": 30})

        @sa.event.listens_for(engine, "connect")
        def _sqlite_pragmas(connection, _record):
            cursor = connection.cursor()
            cursor.execute("PRAGMA journal_mode=WAL")
            cursor.execute("PRAGMA busy_timeout=30000")
            cursor.close()

        return engine
    return sa.create_engine(url, pool_pre_ping=True)


def create_tables(engine: sa.Engine) -> None:
    """Create the tables that are missing, those of mail.py and limits.py
    too. Several processes may start at once: when another one created a
    table first, try again."""
    # Their tables join `metadata` when they are imported.
    from . import limits, mail  # noqa: F401
    for attempt in range(5):
        try:
            metadata.create_all(engine)
            return
        except (IntegrityError, OperationalError, ProgrammingError):
            if attempt == 4:
                raise
            time.sleep(0.1 * (attempt + 1))


def hash_password(password: str, rounds: int) -> str:
    """A new bcrypt hash of ``password``, in htpasswd's ``$2y$`` form."""
    data = _password_bytes(password)
    hashed = bcrypt.hashpw(data, bcrypt.gensalt(rounds=rounds, prefix=b"2b"))
    return "$2y$" + hashed[4:].decode("ascii")


def hash_cost(hashed: str) -> int:
    """The bcrypt cost of a hash."""
    match = _BCRYPT_HASH.fullmatch(hashed)
    if match is None:
        raise ValueError("not a bcrypt hash")
    return int(match.group(1))


def _password_bytes(password: object) -> bytes:
    if isinstance(password, str):
        password = password.encode("utf-8")
    if not isinstance(password, bytes):
        raise TypeError(f"password must be str or bytes, not {type(password).__name__}")
    if len(password) > MAX_PASSWORD_BYTES:
        raise ValueError(f"password is longer than {MAX_PASSWORD_BYTES} bytes")
    return password


def check_password(password: object, hashed: str | bytes) -> bool:
    """Whether ``password`` matches the bcrypt hash ``hashed``.

    A password that is not text, or longer than bcrypt reads, never matches;
    a stored value that is not a bcrypt hash raises ValueError.
    """
    if isinstance(hashed, bytes):
        hashed = hashed.decode("ascii", "replace")
    if _BCRYPT_HASH.fullmatch(hashed) is None:
        raise ValueError("stored password hash is not a bcrypt hash")
    try:
        candidate = _password_bytes(password)
    except (TypeError, ValueError, UnicodeEncodeError):
        return False
    # $2y$ and $2b$ are the same algorithm; bcrypt wants the latter.
    return bcrypt.checkpw(candidate, ("$2b$" + hashed[4:]).encode("ascii"))


@dataclass
class UserRecord:
    """One user as loaded from the database."""

    name: str
    hashed_passwd: str
    display_name: str | None = None
    email: str | None = None
    extra: dict[str, Any] = field(default_factory=dict)
    session_counter: int = 0

    def __repr__(self) -> str:
        # Never the password hash.
        return f"UserRecord(name={self.name!r})"

    def get_display_data(self) -> dict[str, Any]:
        """The profile: name, display name, e-mail, the stored hash (which
        the module removes) and the further fields under ``_unknown``."""
        data: dict[str, Any] = {
            "name": self.name,
            "display_name": self.display_name,
            "email": self.email,
            "hashed_passwd": self.hashed_passwd,
        }
        if self.extra:
            data["_unknown"] = dict(self.extra)
        return data


class UserStore:
    """Users in the database that ``engine`` reaches.

    The application makes a subclass with its own ``engine`` and
    ``bcrypt_rounds``; the module calls ``load`` and ``validate_htpasswd``
    on it, the application the rest.
    """

    engine: ClassVar[sa.Engine]
    bcrypt_rounds: ClassVar[int] = 12
    # A hash of a random password at ``bcrypt_rounds``, checked when a user
    # name is unknown so that it costs what a wrong password costs.
    _dummy_hash: ClassVar[str | None] = None

    # The module's interface.

    @classmethod
    def load(cls, name: object) -> UserRecord | None:
        """The user named ``name``, or None (also for a name that is not text)."""
        if not isinstance(name, str) or not name or len(name) > 200 or has_control_characters(name):
            return None
        with cls.engine.connect() as connection:
            row = connection.execute(sa.select(users).where(users.c.name == name)).mappings().first()
        return UserRecord(**row) if row is not None else None

    @classmethod
    def validate_htpasswd(cls, password: object, hashed: str | bytes) -> bool:
        """Whether ``password`` matches the stored bcrypt hash ``hashed``."""
        return check_password(password, hashed)

    # The application's side.

    @classmethod
    def make_dummy_hash(cls) -> None:
        cls._dummy_hash = hash_password(secrets.token_urlsafe(16), cls.bcrypt_rounds)

    @classmethod
    def dummy_check(cls, password: object) -> None:
        """Spend the bcrypt check that a wrong password costs, for a user
        name that the store does not know."""
        if cls._dummy_hash is None:
            cls.make_dummy_hash()
        check_password(password if isinstance(password, str) else "", cls._dummy_hash)

    @classmethod
    def exists(cls, name: object) -> bool:
        return cls.load(name) is not None

    @classmethod
    def add(cls, name: str, password: str, *, display_name: str | None = None,
            email: str | None = None, **extra: Any) -> UserRecord:
        """Store a new user; IntegrityError if the name is taken."""
        _check_name(name)
        record = UserRecord(name, hash_password(password, cls.bcrypt_rounds), display_name, email, extra)
        with cls.engine.begin() as connection:
            connection.execute(users.insert().values(
                name=name, hashed_passwd=record.hashed_passwd, display_name=display_name,
                email=email, extra=extra, session_counter=0))
        return record

    @classmethod
    def put_hash(cls, name: str, hashed: str) -> None:
        """Store ``name`` with a given bcrypt hash (from an htpasswd file),
        replacing the password of an existing user."""
        _check_name(name)
        hash_cost(hashed)
        with cls.engine.begin() as connection:
            changed = connection.execute(
                users.update().where(users.c.name == name).values(
                    hashed_passwd=hashed, session_counter=users.c.session_counter + 1)).rowcount
            if not changed:
                connection.execute(users.insert().values(name=name, hashed_passwd=hashed, extra={},
                                                         session_counter=0))

    @classmethod
    def set_password(cls, name: str, password: str) -> None:
        """Give ``name`` a new password; KeyError if there is no such user."""
        hashed = hash_password(password, cls.bcrypt_rounds)
        with cls.engine.begin() as connection:
            changed = connection.execute(
                users.update().where(users.c.name == name).values(
                    hashed_passwd=hashed, session_counter=users.c.session_counter + 1)).rowcount
        if not changed:
            raise KeyError(name)

    @classmethod
    def replace_password(cls, name: str, expected_hash: str, password: str) -> bool:
        """Store a new password for ``name`` only if its stored hash is still
        ``expected_hash``, in one statement; answer whether it was stored.

        This is what makes a reset link single-use: of two submissions of one
        link, the second finds the hash changed and stores nothing.
        """
        hashed = hash_password(password, cls.bcrypt_rounds)
        with cls.engine.begin() as connection:
            changed = connection.execute(
                users.update()
                .where(users.c.name == name, users.c.hashed_passwd == expected_hash)
                .values(hashed_passwd=hashed, session_counter=users.c.session_counter + 1)).rowcount
        return changed == 1

    @classmethod
    def end_sessions(cls, name: str) -> None:
        """End every session of ``name`` ("sign out everywhere")."""
        with cls.engine.begin() as connection:
            connection.execute(users.update().where(users.c.name == name).values(
                session_counter=users.c.session_counter + 1))


def has_control_characters(text: str) -> bool:
    """Whether ``text`` holds a C0 control character (NUL included) or DEL,
    which no user name has and PostgreSQL cannot store (NUL)."""
    return any(ord(c) < 0x20 or ord(c) == 0x7F for c in text)


def _check_name(name: object) -> None:
    if not isinstance(name, str) or not name or len(name) > 200 or ":" in name \
            or has_control_characters(name):
        raise ValueError(f"invalid user name {name!r}")


def session_fingerprint(secret: str, record: UserRecord) -> str:
    """What a session keeps of the user's password hash: a keyed digest, so
    that a password change ends the session and the cookie shows nothing of
    the hash."""
    return hmac.new(secret.encode("utf-8"), record.hashed_passwd.encode("ascii"), "sha256").hexdigest()[:32]


def now() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc)
