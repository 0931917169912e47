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
- Per user name: ``per_user`` failures in a window, from all addresses;
  past that, only addresses with no failures of their own in the window
  are let through. So an attacker who keeps guessing at a name shuts out
  his own addresses, not the user, who signs in from an address that has
  not failed; a fresh address gets one guess at such a name, after which
  it has failed.
- A successful password reset clears the user name's counts.

Counting follows the check, so requests in flight at the same moment may
each pass a limit: a count can go past it by at most the number of requests
served at once (the workers of every instance).
"""

from __future__ import annotations

import time

import sqlalchemy as sa
from sqlalchemy.dialects import postgresql, sqlite

from .store import rate_counters

# Keys are made of a flow, a kind and a name or address; a forwarded address
# is cut to this length so that the key fits its column.
MAX_ADDRESS_LENGTH = 64


class RateLimiter:
    """Counters in fixed time windows, in the database."""

    def __init__(self, engine: sa.Engine, window: int):
        self.engine = engine
        self.window = window
        dialect = engine.dialect.name
        self._insert = {"sqlite": sqlite.insert, "postgresql": postgresql.insert}.get(dialect)
        if self._insert is None:
            raise RuntimeError(f"the rate limiter supports SQLite and PostgreSQL, not {dialect}")

    def _start(self) -> int:
        return int(time.time()) // self.window * self.window

    def counts(self, *keys: str) -> list[int]:
        """The counts of ``keys`` in the current window."""
        start = self._start()
        with self.engine.connect() as connection:
            rows = dict(connection.execute(
                sa.select(rate_counters.c.key, rate_counters.c.count)
                .where(rate_counters.c.key.in_(keys), rate_counters.c.window == start)).all())
        return [rows.get(key, 0) for key in keys]

    def hit(self, *keys: str) -> None:
        """Count one for each key in the current window."""
        start = self._start()
        with self.engine.begin() as connection:
            for key in keys:
                statement = self._insert(rate_counters).values(key=key, window=start, count=1)
                connection.execute(statement.on_conflict_do_update(
                    index_elements=[rate_counters.c.key, rate_counters.c.window],
                    set_={"count": rate_counters.c.count + 1}))
            # Old windows are of no use any more.
            connection.execute(rate_counters.delete().where(rate_counters.c.window < start - self.window))

    def clear(self, *keys: str) -> None:
        """Forget the counts of ``keys``."""
        with self.engine.begin() as connection:
            connection.execute(rate_counters.delete().where(rate_counters.c.key.in_(keys)))


class Limits:
    """The rules above, over one ``RateLimiter``."""

    def __init__(self, limiter: RateLimiter, per_user: int, per_address: int):
        self.limiter = limiter
        self.per_user = per_user
        self.per_address = per_address

    @staticmethod
    def _user_key(flow: str, name: str) -> str:
        return f"{flow} user {name}"

    @classmethod
    def _keys(cls, flow: str, name: str, address: str) -> tuple[str, str]:
        return cls._user_key(flow, name), f"{flow} address {address[:MAX_ADDRESS_LENGTH]}"

    def _refused(self, flow: str, name: str, address: str) -> bool:
        by_user, by_address = self.limiter.counts(*self._keys(flow, name, address))
        if by_address >= self.per_address:
            return True
        return by_user >= self.per_user and by_address > 0

    def sign_in_refused(self, name: str, address: str) -> bool:
        """Whether a sign-in of ``name`` from ``address`` is refused before
        its password is checked. Counts nothing."""
        return self._refused("sign-in", name, address)

    def sign_in_failed(self, name: str, address: str) -> None:
        """Count a wrong password, or an unknown name."""
        self.limiter.hit(*self._keys("sign-in", name, address))

    def reset_allowed(self, name: str, address: str) -> bool:
        """Whether a reset request is served; one that is, is counted."""
        if self._refused("reset", name, address):
            return False
        self.limiter.hit(*self._keys("reset", name, address))
        return True

    def password_reset(self, name: str) -> None:
        """The user set a new password through a reset link: the counts of
        the name start again."""
        self.limiter.clear(self._user_key("sign-in", name), self._user_key("reset", name))
