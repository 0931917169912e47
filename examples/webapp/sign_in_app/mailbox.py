"""The demo mailbox: the outbox's newest messages, reset links included, for
`make demo`, where mail goes nowhere else. It exists only when the operator
turns it on (AUTHENTICATOR_DEMO_MAILBOX=1) and answers only requests from the
loopback address; any other gets the answer of a page that does not exist.
A request with forwarded headers that the application did not believe (no
AUTHENTICATOR_DEMO_PROXIES, or a peer that is not the proxy, see
forwarding.py) may come from a proxy on the loopback address that forwards
anyone's, or from a client that names the loopback address: it is refused
too."""

from __future__ import annotations

import ipaddress

from flask import Blueprint, abort, request

from .forwarding import IGNORED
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
    if not from_loopback() or request.environ.get(IGNORED):
        abort(404)
    found = services()
    sender = found.sender
    messages = sender.messages(to=request.args.get("to")) if isinstance(sender, OutboxSender) else None
    return page("mailbox.html", messages=messages)
