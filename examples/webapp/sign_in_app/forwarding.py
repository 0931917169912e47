"""Which peers' forwarded headers the application believes.

X-Forwarded-For, -Proto and -Host name the client, its scheme and the host
it asked for only when the proxy in front set them; a client that reaches
gunicorn around the proxy could name any. So they are believed (by
werkzeug's ProxyFix, for AUTHENTICATOR_DEMO_PROXIES proxies) only from a
peer that is the proxy, by gunicorn's rule for its forwarded_allow_ips:

- a peer with no IP address, over a Unix socket, whose modes let only the
  proxy connect;
- a peer whose address is in forwarded_allow_ips (addresses and networks,
  or "*" for every peer). This package's gunicorn worker hands that rule's
  answer to the application with every request (``PEER_IS_PROXY``); served
  by anything else (Flask's test client, another server), the application
  applies the rule to the loopback addresses, gunicorn's own default.

From any other peer the forwarded headers are dropped before the
application sees them, and the request is marked (``IGNORED``): its client
may have sent them to pass for someone else, and the demo mailbox refuses
it."""

from __future__ import annotations

import ipaddress
from collections.abc import Iterable

from werkzeug.middleware.proxy_fix import ProxyFix

# Set in the WSGI environment by gunicorn_worker.SyncWorker.
PEER_IS_PROXY = "sign_in_app.peer_is_proxy"
# Set when the request carried forwarded headers that were not believed.
IGNORED = "sign_in_app.forwarding_ignored"
LOOPBACK = ("127.0.0.1", "::1")
HEADERS = ("HTTP_X_FORWARDED_FOR", "HTTP_X_FORWARDED_PROTO", "HTTP_X_FORWARDED_HOST", "HTTP_X_FORWARDED_PORT",
           "HTTP_X_FORWARDED_PREFIX", "HTTP_FORWARDED")


def peer_is_proxy(peer: str, allowed: Iterable[str]) -> bool:
    """Whether the peer at ``peer`` (a WSGI REMOTE_ADDR; empty for a Unix
    socket) may set forwarded headers, given gunicorn's forwarded_allow_ips
    ``allowed``."""
    allowed = [entry.strip() for entry in allowed if entry.strip()]
    if "*" in allowed:
        return True
    try:
        address = ipaddress.ip_address(peer)
    except ValueError:
        # Not an IP address: a Unix socket's peer.
        return True
    for entry in allowed:
        try:
            if address in ipaddress.ip_network(entry, strict=False):
                return True
        except ValueError:
            continue
    return False


class TrustedProxies:
    """WSGI middleware: ProxyFix for ``hops`` proxies on requests from a peer
    that is the proxy; on every other request (and on all of them with no
    proxies), the forwarded headers removed."""

    def __init__(self, app, hops: int):
        self.app = app
        self.believing = ProxyFix(app, x_for=hops, x_proto=hops, x_host=hops) if hops else None

    def __call__(self, environ, start_response):
        if self.believing is not None:
            trusted = environ.get(PEER_IS_PROXY)
            if trusted is None:
                trusted = peer_is_proxy(environ.get("REMOTE_ADDR") or "", LOOPBACK)
            if trusted:
                return self.believing(environ, start_response)
        dropped = [environ.pop(name) for name in HEADERS if name in environ]
        if dropped:
            environ[IGNORED] = True
        return self.app(environ, start_response)
