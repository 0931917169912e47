"""What the blueprints share: the services that the application factory
keeps in ``app.extensions["sign_in_demo"]`` (the one way to reach them, for
the app, its commands and the tests alike), the client's address and the
refusal of a limit."""

from __future__ import annotations

from dataclasses import dataclass

from flask import Flask, current_app, request

from authenticator import LocalAuthenticator

from .config import Settings
from .limits import Limits
from .mail import Sender
from .store import UserStore


@dataclass(frozen=True)
class Services:
    users: type[UserStore]
    auth: type[LocalAuthenticator]
    sender: Sender
    settings: Settings
    limits: Limits
    secret_key: str


# Where the application keeps its services.
EXTENSION = "sign_in_demo"


def services_of(app: Flask) -> Services:
    """The services of ``app``, as its factory made them."""
    return app.extensions[EXTENSION]


def services() -> Services:
    """The services of the application handling the request."""
    return services_of(current_app)


def client_address() -> str:
    return request.remote_addr or "unknown"


def too_many() -> str:
    """The refusal of a sign-in or a reset mail past its limit."""
    minutes = max(1, services().settings.limit_window // 60)
    return f"Too many attempts. Please wait {minutes} minutes and try again."
