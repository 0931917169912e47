"""Limits on password guessing and on reset mail, counted in the database so
that every worker process, and every machine on the same database, counts
into the same counters.

The rules, for sign-in and for reset requests alike:

- Only failures count: a wrong password (or unknown name) at sign-in, a
  request at reset. A correct password counts nothing, so any number of
  users behind one address (a NAT, a proxy with PROXIES unset) sign in.
- An answer refused by a limit counts against nothing: a client over its
  limit cannot push anyone else's count up with cheap refusals.
- Per client address: ``per_address`` failures in a window, then refused.
  An IPv6 address counts by its /64, which one holder has whole.
- Per user name: ``per_user`` failures in a window, from all addresses;
  past that, only addresses with no failures of their own in the window
  are let through. So an attacker who keeps guessing at a name shuts out
  his own addresses, not the user, who signs in from an address that has
  not failed; a fresh address gets one guess at such a name, after which
  it has failed.
- A browser with a device cookie for the name (see devices.py) is let past
  both: it has ``per_device`` failures of its own in a window, after which
  it is a browser like any other. So a user behind the attacker's own
  address signs in from the browser they signed in with before.
- Reset mail: at most ``mail_per_user`` requests per name in a window,
  from all addresses, on top of the rules above; a browser with a device
  cookie for the name is let past this limit too.
- A successful password reset clears the user name's counts.

A sign-in's attempt is counted before its password is checked, in the same
transaction that reads the counts, and released when the password was
right: however many requests come at once, no more passwords are checked
than a limit allows. A request that finds a limit's last places taken by
checks in progress waits for them to end, as it would have waited for a
free worker.
"""

from __future__ import annotations

import ipaddress
import logging
import secrets
import time
from collections.abc import Callable, Iterable, Mapping

import sqlalchemy as sa
from sqlalchemy.dialects import postgresql, sqlite

from . import store

rate_counters = sa.Table(
    "rate_counters",
    store.metadata,
    # What is counted ("sign-in user alice", "reset address 192.0.2.1") ...
    sa.Column("key", sa.String(300), primary_key=True),
    # ... in which fixed time window (its start, in seconds since the epoch).
    sa.Column("window", sa.BigInteger, primary_key=True),
    sa.Column("count", sa.Integer, nullable=False),
)

rate_attempts = sa.Table(
    "rate_attempts",
    store.metadata,
    # A password check in progress, one row for each key it counts under:
    # it holds a place in that key's limit until it ends.
    sa.Column("attempt", sa.String(32), primary_key=True),
    sa.Column("key", sa.String(300), primary_key=True),
    # When it began, in seconds since the epoch: a row older than any check
    # lasts is a check that never ended (its worker was killed).
    sa.Column("started", sa.BigInteger, nullable=False),
)

log = logging.getLogger("sign_in_app")

# Keys are made of a flow, a kind and a name or address; an address that is
# not one (a forwarded header's junk) is cut to this length so that the key
# fits its column.
MAX_ADDRESS_LENGTH = 64
# A check in progress for longer than this never ends (gunicorn stops a
# worker at 30 s): its place is free again.
ATTEMPT_EXPIRY = 60
# How long a request waits for checks in progress to end, and how often it
# looks again.
MAX_WAIT = 10.0
POLL_INTERVAL = 0.05

# Whether the counts of the keys, ``{key: count}``, let one more attempt in.
Rule = Callable[[Mapping[str, int]], bool]


def address_key(address: str) -> str:
    """What a client address counts as: an IPv4 address as itself, IPv4
    mapped into IPv6 as that IPv4 address, an IPv6 address by its /64 (in
    canonical form, ``2001:db8::/64``), which a site is given whole."""
    try:
        parsed = ipaddress.ip_address(address)
    except ValueError:
        return address[:MAX_ADDRESS_LENGTH]
    if isinstance(parsed, ipaddress.IPv6Address):
        if parsed.ipv4_mapped is not None:
            return str(parsed.ipv4_mapped)
        return str(ipaddress.IPv6Network((int(parsed) >> 64 << 64, 64)))
    return str(parsed)


class RateLimiter:
    """Counters of failures in fixed time windows, and the checks in
    progress, in the database."""

    def __init__(self, engine: sa.Engine, window: int):
        self.engine = engine
        self.window = window
        dialect = engine.dialect.name
        self._insert = {"sqlite": sqlite.insert, "postgresql": postgresql.insert}.get(dialect)
        if self._insert is None:
            raise RuntimeError(f"the rate limiter supports SQLite and PostgreSQL, not {dialect}")

    def _start(self) -> int:
        return int(time.time()) // self.window * self.window

    def _read(self, connection: sa.Connection, keys: list[str], start: int) -> tuple[dict[str, int], dict[str, int]]:
        """The failures of ``keys`` in the window that starts at ``start``,
        and the counts of their checks in progress."""
        failures = dict(connection.execute(
            sa.select(rate_counters.c.key, rate_counters.c.count)
            .where(rate_counters.c.key.in_(keys), rate_counters.c.window == start)).all())
        in_progress = dict(connection.execute(
            sa.select(rate_attempts.c.key, sa.func.count())
            .where(rate_attempts.c.key.in_(keys), rate_attempts.c.started > int(time.time()) - ATTEMPT_EXPIRY)
            .group_by(rate_attempts.c.key)).all())
        return ({key: failures.get(key, 0) for key in keys},
                {key: failures.get(key, 0) + in_progress.get(key, 0) for key in keys})

    def _count(self, connection: sa.Connection, keys: list[str], start: int, by: int) -> None:
        """Add ``by`` to the counts of ``keys``, in one order, so that
        transactions that share keys wait for each other rather than
        deadlock. Even ``by=0`` takes each key's row lock (on SQLite, the
        database's write lock) until the transaction ends."""
        for key in keys:
            statement = self._insert(rate_counters).values(key=key, window=start, count=by)
            connection.execute(statement.on_conflict_do_update(
                index_elements=[rate_counters.c.key, rate_counters.c.window],
                set_={"count": rate_counters.c.count + by}))

    def take(self, keys: Iterable[str], allowed: Rule) -> bool:
        """Count one for each key if ``allowed`` holds for their counts,
        in one transaction; answer whether it did."""
        keys = sorted(set(keys))
        start = self._start()
        with self.engine.begin() as connection:
            self._count(connection, keys, start, 0)
            if not allowed(self._read(connection, keys, start)[0]):
                return False
            self._count(connection, keys, start, 1)
        self._clean(start)
        return True

    def begin(self, keys: Iterable[str], allowed: Rule) -> Attempt | None:
        """An attempt that holds a place under each key, if ``allowed`` holds
        for their failures and checks in progress together; None if it does
        not hold for the failures alone, or still not after ``MAX_WAIT``."""
        keys = sorted(set(keys))
        deadline = time.monotonic() + MAX_WAIT
        while True:
            start = self._start()
            # Read first, without a lock: the refusals of a client over its
            # limit cost no write.
            with self.engine.connect() as connection:
                failures, with_checks = self._read(connection, keys, start)
            if not allowed(failures):
                return None
            if allowed(with_checks):
                attempt = self._hold(keys, allowed, start)
                if attempt is not None:
                    return attempt
            if time.monotonic() >= deadline:
                return None
            time.sleep(POLL_INTERVAL)

    def _hold(self, keys: list[str], allowed: Rule, start: int) -> Attempt | None:
        with self.engine.begin() as connection:
            self._count(connection, keys, start, 0)
            if not allowed(self._read(connection, keys, start)[1]):
                return None
            attempt = Attempt(self, secrets.token_hex(16), keys, start)
            now = int(time.time())
            connection.execute(rate_attempts.insert(), [
                {"attempt": attempt.id, "key": key, "started": now} for key in keys])
        self._clean(start)
        return attempt

    def end(self, attempt: Attempt, failed: bool) -> None:
        """The check is over: its places are free, and a failure counts."""
        with self.engine.begin() as connection:
            if failed:
                self._count(connection, attempt.keys, attempt.window, 1)
            connection.execute(rate_attempts.delete().where(rate_attempts.c.attempt == attempt.id))

    def clear(self, *keys: str) -> None:
        """Forget the counts of ``keys``."""
        with self.engine.begin() as connection:
            connection.execute(rate_counters.delete().where(rate_counters.c.key.in_(keys)))

    def _clean(self, start: int) -> None:
        """Drop old windows' counts, and checks that never ended."""
        try:
            with self.engine.begin() as connection:
                connection.execute(rate_counters.delete().where(rate_counters.c.window < start - self.window))
                connection.execute(rate_attempts.delete().where(
                    rate_attempts.c.started < int(time.time()) - ATTEMPT_EXPIRY))
        except sa.exc.DBAPIError as error:
            # Another process cleaning the same rows at the same moment;
            # the next count tries again.
            log.info("rate counters not cleaned: %s", error)


class Attempt:
    """A password check that holds its place in the counts: run the check
    in ``with attempt:``; unless ``succeeded()`` was called, it counts as a
    failure when the block ends, an error included."""

    def __init__(self, limiter: RateLimiter, id: str, keys: list[str], window: int):
        self.limiter = limiter
        self.id = id
        self.keys = keys
        self.window = window
        self._succeeded = False

    def succeeded(self) -> None:
        self._succeeded = True

    def __enter__(self) -> Attempt:
        return self

    def __exit__(self, *exc_info) -> None:
        self.limiter.end(self, failed=not self._succeeded)


class Limits:
    """The rules above, over one ``RateLimiter``."""

    def __init__(self, limiter: RateLimiter, per_user: int, per_address: int, per_device: int,
                 mail_per_user: int):
        self.limiter = limiter
        self.per_user = per_user
        self.per_address = per_address
        self.per_device = per_device
        self.mail_per_user = mail_per_user

    @staticmethod
    def _user_key(flow: str, name: str) -> str:
        return f"{flow} user {name}"

    @classmethod
    def _keys(cls, flow: str, name: str, address: str) -> tuple[str, str]:
        return cls._user_key(flow, name), f"{flow} address {address_key(address)}"

    def _allows(self, counts: Mapping[str, int], user: str, address: str) -> bool:
        if counts[address] >= self.per_address:
            return False
        return counts[user] < self.per_user or counts[address] == 0

    def sign_in(self, name: str, address: str, device: str | None = None) -> Attempt | None:
        """The attempt of a sign-in of ``name`` from ``address``, from a
        browser whose valid device cookie for ``name`` holds ``device``;
        None if a limit refuses it, which counts nothing."""
        if device is not None:
            key = f"sign-in device {device}"
            attempt = self.limiter.begin([key], lambda counts: counts[key] < self.per_device)
            if attempt is not None:
                return attempt
        user, address = self._keys("sign-in", name, address)
        return self.limiter.begin([user, address], lambda counts: self._allows(counts, user, address))

    def reset_allowed(self, name: str, address: str, device: str | None = None) -> bool:
        """Whether a reset request is served, as ``sign_in`` has it; one
        that is, is counted."""
        if device is not None:
            key = f"reset device {device}"
            if self.limiter.take([key], lambda counts: counts[key] < self.per_device):
                return True
        user, address = self._keys("reset", name, address)
        return self.limiter.take([user, address], lambda counts: counts[user] < self.mail_per_user
                                 and self._allows(counts, user, address))

    def password_reset(self, name: str) -> None:
        """The user set a new password through a reset link: the counts of
        the name start again."""
        self.limiter.clear(self._user_key("sign-in", name), self._user_key("reset", name))
