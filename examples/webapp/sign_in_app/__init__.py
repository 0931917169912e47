"""A sign-in web application on the authenticator module, meant to be copied.

The package is laid out as Flask's own tutorial application is:

  __init__.py        the application factory, ``create_app``
  config.py          the settings (environment variables) and the instance
                     folder's secrets
  auth.py            the sign-in flow's blueprint: sign-in, callback,
                     profile, sign-out
  reset.py           the password reset flow's blueprint
  mailbox.py         the demo mailbox's blueprint (only when turned on)
  forms.py           the forms, and where the browser may be sent
  services.py        what the blueprints share: the services, typed
  store.py           the database, users and passwords (SQLAlchemy)
  users.py           the user class over the database, the demo's users
  htpasswd.py        users from an htpasswd file
  limits.py          the limits on password guessing and reset mail, and
                     their tables
  devices.py         device cookies, which let a known browser past them
  mail.py            the senders of reset mail, and the outbox's table
  headers.py         the security headers
  guards.py          body size and control characters, refused up front
  forwarding.py      whose forwarded headers are believed: the proxy's alone
  link_tokens.py     tokens of links moved from the address into the session
  log_masking.py     tokens masked in every log
  pages.py           refusals and error pages
  gunicorn_worker.py gunicorn's worker and logger for this application
  __main__.py        `make demo`: ``python -m sign_in_app``

In production, run ``gunicorn -c gunicorn.conf.py 'sign_in_app:create_app()'``
from the folder that holds the package (README.md's "Running in
production"); the settings are listed in config.py.
"""

from __future__ import annotations

import logging
import os
import sys
from collections.abc import Mapping
from typing import Callable

from flask import Flask
from flask_wtf.csrf import CSRFProtect

from authenticator import LocalAuthenticator

from . import auth, cli, guards, headers, mailbox, pages, reset
from .forwarding import TrustedProxies
from .config import Settings, instance_secrets, make_instance_folder
from .forms import local_path
from .limits import Limits, RateLimiter
from .log_masking import mask_logger
from .mail import make_sender
from .services import EXTENSION, Services
from .store import UserStore
from .users import DEMO_USER, setup_users, user_class

__all__ = ["DEMO_USER", "Settings", "create_app", "local_path", "setup_users", "user_class"]

# The module's key signs HS512 tokens: HMAC wants a key as long as its hash.
MIN_KEY_BYTES = 64
SESSION_LIFETIME_SECONDS = 8 * 3600

log = logging.getLogger("sign_in_app")


def _print(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def _app_logging() -> None:
    # The app's own log goes to standard error (gunicorn's error log) with
    # every token masked. A host that configures logging itself keeps its own.
    if not log.handlers:
        handler = logging.StreamHandler()
        handler.setFormatter(logging.Formatter("%(asctime)s [%(process)d] %(name)s: %(message)s"))
        log.addHandler(handler)
        log.setLevel(logging.INFO)
        log.propagate = False
    mask_logger(log)


def create_app(env: Mapping[str, str] | None = None, warn: Callable[[str], None] | None = None) -> Flask:
    """Make the application from the settings in ``env`` (the environment by
    default). Each application gets a user class and an authenticator class
    of its own. ``warn`` receives notes about the settings (standard error
    by default)."""
    settings = Settings.read(os.environ if env is None else env)
    warn = warn or _print
    _app_logging()
    make_instance_folder(settings)

    Users = user_class(settings)
    try:
        return _app_on(settings, Users, warn)
    except BaseException:
        # An application that could not be made keeps no database connection.
        Users.engine.dispose()
        raise


def _app_on(settings: Settings, Users: type[UserStore], warn: Callable[[str], None]) -> Flask:
    """The rest of create_app, once the user class is made."""
    # Made now, so that the first unknown user costs no more than the next.
    Users.make_dummy_hash()

    secret_key, signing_key = instance_secrets(settings, warn)
    if len(signing_key.encode("utf-8")) < MIN_KEY_BYTES:
        warn(f"warning: AUTHENTICATOR_DEMO_KEY is shorter than {MIN_KEY_BYTES} bytes")

    class SignIn(LocalAuthenticator):
        user_engine = Users
        key = signing_key
        CALLBACK_TOKEN_LIFETIME = settings.callback_lifetime

    app = Flask(__name__, instance_path=str(settings.instance))
    app.config.update(
        SECRET_KEY=secret_key,
        TRUSTED_HOSTS=settings.trusted_hosts,
        SESSION_COOKIE_HTTPONLY=True,
        SESSION_COOKIE_SAMESITE="Lax",
        SESSION_COOKIE_SECURE=settings.https,
        PERMANENT_SESSION_LIFETIME=SESSION_LIFETIME_SECONDS,
        PREFERRED_URL_SCHEME="https" if settings.https else "http",
    )
    # The body limit wraps the application; the forwarded headers' check,
    # which only rewrites the client's address, scheme and host, goes around it.
    guards.init_app(app)
    app.wsgi_app = TrustedProxies(app.wsgi_app, settings.proxies)
    CSRFProtect(app)
    found = Services(
        users=Users, auth=SignIn, sender=make_sender(settings.mail, Users.engine, settings.mail_from),
        settings=settings, secret_key=secret_key,
        limits=Limits(RateLimiter(Users.engine, settings.limit_window), settings.limit_per_user,
                      settings.limit_per_address, settings.limit_per_device, settings.limit_mail_per_user))
    app.extensions[EXTENSION] = found

    headers.init_app(app, settings.https)
    pages.init_app(app, settings.base_url)
    auth.login_manager.init_app(app)
    app.register_blueprint(auth.bp)
    app.register_blueprint(reset.bp)
    if settings.mailbox:
        app.register_blueprint(mailbox.bp)

    @app.context_processor
    def demo_mailbox():
        return {"demo_mailbox": settings.mailbox}

    cli.init_app(app, found)
    return app
