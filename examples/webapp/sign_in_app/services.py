"""What the blueprints share, kept by the application factory in
``app.extensions["sign_in_demo"]``: the user class, the authenticator class,
the mail sender, the limits and the settings."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from flask import current_app, request

from .config import Settings
from .limits import Limits


@dataclass
class Services:
    users: Any
    auth: Any
    sender: Any
    settings: Settings
    limits: Limits
    secret_key: str

    # The tests and the command line read them as a mapping.
    def __getitem__(self, name: str):
        return getattr(self, name)


def services() -> Services:
    return current_app.extensions["sign_in_demo"]


def client_address() -> str:
    return request.remote_addr or "unknown"
