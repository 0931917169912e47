"""The application's user class, over the configured database, and the
users that ``make demo`` starts with."""

from __future__ import annotations

import secrets

from . import store
from .config import Settings
from .htpasswd import load_htpasswd
from .store import UserStore

DEMO_USER = "demo"


def user_class(settings: Settings) -> type[UserStore]:
    """The user class of this app: the store over the configured database
    (its tables made if they are missing) at the configured bcrypt cost."""
    engine = store.make_engine(settings.database_url)
    store.create_tables(engine)

    class Users(UserStore):
        pass

    Users.engine = engine
    Users.bcrypt_rounds = settings.bcrypt_rounds
    return Users


def setup_users(settings: Settings, users: type[UserStore]) -> tuple[str | None, int]:
    """`make demo`'s users: those of the htpasswd file, or the demo user with
    the set password or a fresh random one. Answers that password (None for
    a file) and how many users the file held."""
    if settings.htpasswd:
        return None, load_htpasswd(settings.htpasswd, users)
    password = settings.demo_password or secrets.token_urlsafe(9)
    if users.exists(DEMO_USER):
        record = users.load(DEMO_USER)
        if not users.validate_htpasswd(password, record.hashed_passwd):
            users.set_password(DEMO_USER, password)
    else:
        users.add(DEMO_USER, password, display_name="Demo User", email="demo@example.org", team="sign-in demo")
    return password, 0
