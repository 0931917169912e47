"""The application's settings: environment variables, all optional.

  AUTHENTICATOR_DEMO_PORT              port on 127.0.0.1 for `make demo` (8000)
  AUTHENTICATOR_DEMO_WORKERS           gunicorn worker processes (4)
  AUTHENTICATOR_DEMO_BASE_URL          the site's address, from which every link
                                       is made (http://127.0.0.1:PORT); https
                                       turns on Secure cookies and HSTS
  AUTHENTICATOR_DEMO_TRUSTED_HOSTS     host names accepted in the Host header,
                                       comma-separated (the base URL's); any
                                       other is answered 400
  AUTHENTICATOR_DEMO_PROXIES           how many proxies in front set trusted
                                       X-Forwarded-For/-Proto/-Host headers (0),
                                       believed from the proxy's peer alone
                                       (forwarding.py)
  AUTHENTICATOR_DEMO_INSTANCE          the instance folder: database, secrets
                                       (examples/webapp/instance)
  AUTHENTICATOR_DEMO_DATABASE_URL      a SQLAlchemy database URL
                                       (SQLite in the instance folder)
  AUTHENTICATOR_DEMO_MAIL              outbox (the database's outbox table), or
                                       an smtp://, smtp+starttls:// or smtps:// URL
  AUTHENTICATOR_DEMO_MAIL_FROM         the sender of reset mail
  AUTHENTICATOR_DEMO_MAILBOX           1 serves the demo mailbox at /mailbox, to
                                       the loopback address only, which shows
                                       the outbox (unset: there is no /mailbox);
                                       `make demo` sets it
  AUTHENTICATOR_DEMO_HTPASSWD          an htpasswd file (bcrypt lines) whose users
                                       `make demo` stores instead of the demo user
  AUTHENTICATOR_DEMO_PASSWORD          the demo user's password (a fresh random
                                       one at every `make demo` by default)
  AUTHENTICATOR_DEMO_SECRET            Flask's secret key, which signs the session
                                       cookie (made once into the instance folder)
  AUTHENTICATOR_DEMO_KEY               the module's signing key for callback and
                                       reset tokens (made once into the instance
                                       folder)
  AUTHENTICATOR_DEMO_CALLBACK_LIFETIME seconds a callback link stays valid (15)
  AUTHENTICATOR_DEMO_BCRYPT_ROUNDS     bcrypt cost of new password hashes (12)
  AUTHENTICATOR_DEMO_LIMIT_PER_USER    failed sign-ins, and reset requests, per
                                       user name and window (5); past it, only
                                       addresses with no failures of their own
                                       in the window are let through
  AUTHENTICATOR_DEMO_LIMIT_PER_ADDRESS failed sign-ins, and reset requests, per
                                       client address (an IPv6 address by its
                                       /64) and window (30)
  AUTHENTICATOR_DEMO_LIMIT_PER_DEVICE  failed sign-ins per device cookie and
                                       window (5), which let a browser where
                                       the user signed in before past the
                                       limits above; past it, the browser is
                                       limited as any other
  AUTHENTICATOR_DEMO_LIMIT_MAIL_PER_USER
                                       reset mails per user name and window,
                                       from all addresses together (3)
  AUTHENTICATOR_DEMO_LIMIT_WINDOW      the window, in seconds (900)
"""

from __future__ import annotations

import json
import os
import secrets
import tempfile
import urllib.parse
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

from authenticator import LocalAuthenticator

# The folder that holds the package; the instance folder sits beside it, as
# Flask's own layout has it.
APP_DIR = Path(__file__).resolve().parent.parent
DEFAULT_PORT = 8000
DEFAULT_WORKERS = 4
PREFIX = "AUTHENTICATOR_DEMO_"


@dataclass
class Settings:
    """The settings, read from a mapping (the environment by default)."""

    port: int
    workers: int
    base_url: str
    trusted_hosts: list[str]
    proxies: int
    instance: Path
    database_url: str
    mail: str
    mail_from: str
    mailbox: bool
    htpasswd: str | None
    demo_password: str | None
    secret: str | None
    key: str | None
    callback_lifetime: int
    bcrypt_rounds: int
    limit_per_user: int
    limit_per_address: int
    limit_per_device: int
    limit_mail_per_user: int
    limit_window: int

    @property
    def https(self) -> bool:
        return self.base_url.startswith("https://")

    @classmethod
    def read(cls, env: Mapping[str, str]) -> Settings:
        def get(name: str, default: str | None = None) -> str | None:
            return env.get(PREFIX + name) or default

        def number(name: str, default: int) -> int:
            value = get(name)
            try:
                return int(value) if value is not None else default
            except ValueError:
                raise ValueError(f"{PREFIX}{name} must be a whole number, not {value!r}") from None

        def switch(name: str) -> bool:
            value = (get(name) or "0").lower()
            if value not in ("0", "1", "no", "yes", "false", "true", "off", "on"):
                raise ValueError(f"{PREFIX}{name} must be 1 or 0, not {value!r}")
            return value in ("1", "yes", "true", "on")

        port = number("PORT", DEFAULT_PORT)
        base_url = (get("BASE_URL") or f"http://127.0.0.1:{port}").rstrip("/")
        parts = urllib.parse.urlsplit(base_url)
        if parts.scheme not in ("http", "https") or not parts.hostname or parts.path or parts.query:
            raise ValueError(f"{PREFIX}BASE_URL must be http(s)://host[:port], with no path")
        hosts = get("TRUSTED_HOSTS")
        instance = Path(get("INSTANCE") or APP_DIR / "instance").resolve()
        return cls(
            port=port,
            workers=number("WORKERS", DEFAULT_WORKERS),
            base_url=base_url,
            trusted_hosts=[h.strip() for h in hosts.split(",") if h.strip()] if hosts else [parts.hostname],
            proxies=number("PROXIES", 0),
            instance=instance,
            database_url=get("DATABASE_URL") or f"sqlite:///{instance / 'users.sqlite3'}",
            mail=get("MAIL", "outbox"),
            mail_from=get("MAIL_FROM", f"sign-in <no-reply@{parts.hostname}>"),
            mailbox=switch("MAILBOX"),
            htpasswd=get("HTPASSWD"),
            demo_password=get("PASSWORD"),
            secret=get("SECRET"),
            key=get("KEY"),
            callback_lifetime=number("CALLBACK_LIFETIME", LocalAuthenticator.CALLBACK_TOKEN_LIFETIME),
            bcrypt_rounds=number("BCRYPT_ROUNDS", 12),
            limit_per_user=number("LIMIT_PER_USER", 5),
            limit_per_address=number("LIMIT_PER_ADDRESS", 30),
            limit_per_device=number("LIMIT_PER_DEVICE", 5),
            limit_mail_per_user=number("LIMIT_MAIL_PER_USER", 3),
            limit_window=number("LIMIT_WINDOW", 900),
        )


def make_instance_folder(settings: Settings) -> None:
    """The instance folder holds the secrets and the SQLite database (password
    hashes, and reset links in the outbox): its owner alone may open it."""
    settings.instance.mkdir(mode=0o700, parents=True, exist_ok=True)
    os.chmod(settings.instance, 0o700)


def instance_secrets(settings: Settings, warn: Callable[[str], None]) -> tuple[str, str]:
    """Flask's secret key and the module's signing key: from the settings, or
    else from ``secrets.json`` in the instance folder, made once (mode 0600)
    by whichever process comes first and read by every other."""
    secret, key = settings.secret, settings.key
    if secret and key:
        return secret, key
    path = settings.instance / "secrets.json"
    if not path.exists():
        make_instance_folder(settings)
        made = {"secret_key": secrets.token_urlsafe(32), "signing_key": secrets.token_urlsafe(64)}
        fd, temporary = tempfile.mkstemp(dir=settings.instance, prefix=".secrets-")  # mode 0600
        try:
            with os.fdopen(fd, "w") as out:
                json.dump(made, out)
            # A link fails if another process made the file first; theirs stands.
            os.link(temporary, path)
            warn(f"made new secrets into {path}")
        except FileExistsError:
            pass
        finally:
            os.unlink(temporary)
    stored = json.loads(path.read_text())
    return secret or stored["secret_key"], key or stored["signing_key"]
