"""Users from an htpasswd file: one ``name:bcrypt hash`` a line (as
``htpasswd -B`` writes them), blank lines and ``#`` comments skipped."""

from __future__ import annotations

from .store import UserStore


def load_htpasswd(path: str, users: type[UserStore]) -> int:
    """Store every user of the file at ``path`` with its hash, replacing the
    password of one that exists; answer how many the file held. A line that
    is not a user name and a bcrypt hash raises ValueError naming it."""
    count = 0
    with open(path, encoding="utf-8") as lines:
        for number, line in enumerate(lines, start=1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            name, _, hashed = line.partition(":")
            try:
                users.put_hash(name, hashed)
            except ValueError:
                raise ValueError(f"{path}, line {number}: expected 'name:bcrypt hash'") from None
            count += 1
    return count
