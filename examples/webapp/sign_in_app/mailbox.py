"""The demo mailbox: the outbox's newest messages, reset links included, for
`make demo`, where mail goes nowhere else. It exists only when the operator
turns it on (AUTHENTICATOR_DEMO_MAILBOX=1) and answers only requests from the
loopback address; any other gets the answer of a page that does not exist.
A request that a proxy forwarded, when the application believes no proxy
(AUTHENTICATOR_DEMO_PROXIES unset), comes from the proxy's loopback address
but may come from anywhere: it is refused too."""

from __future__ import annotations

import ipaddress

from flask import Blueprint, abort, request

from .mail import OutboxSender
from .pages import page
from .services import services

bp = Blueprint("mailbox", __name__)


def from_loopback() -> bool:
    try:
        return ipaddress.ip_address(request.remote_addr or "").is_loopback
    except ValueError:
        return False


@bp.get("/mailbox")
def mailbox():
    found = services()
    forwarded = request.headers.get("X-Forwarded-For") or request.headers.get("Forwarded")
    if not from_loopback() or (forwarded and not found.settings.proxies):
        abort(404)
    sender = found.sender
    messages = sender.messages(to=request.args.get("to")) if isinstance(sender, OutboxSender) else None
    return page("mailbox.html", messages=messages)
