"""gunicorn's side of the application, named by gunicorn.conf.py: a logger
that masks tokens, and a sync worker whose own error answers carry the
security headers and which tells the application, with every request,
whether its peer is the proxy (forwarding.py), by gunicorn's
forwarded_allow_ips.

gunicorn answers some requests itself, before any application sees them: a
request line too long (414), header fields too large (431), a request it
cannot parse (400). It offers no setting or hook for those answers' headers;
the one place they are made is the worker's ``handle_error``, which writes a
fixed answer to the client's socket. The worker here hands that method a
socket that puts the headers into the answer it writes."""

from __future__ import annotations

import os

from gunicorn.glogging import Logger
from gunicorn.workers.sync import SyncWorker as _SyncWorker

from .config import Settings
from .forwarding import PEER_IS_PROXY, peer_is_proxy
from .headers import security_headers
from .log_masking import mask_logger


class TokenMaskingLogger(Logger):
    """gunicorn's logger, with tokens masked in the access and error logs."""

    def setup(self, cfg):
        super().setup(cfg)
        mask_logger(self.access_log)
        mask_logger(self.error_log)


def _header_lines() -> bytes:
    try:
        https = Settings.read(os.environ).https
    except ValueError:
        https = False
    fields = {**security_headers(https), "Cache-Control": "no-store"}
    return "".join(f"{name}: {value}\r\n" for name, value in fields.items()).encode("latin-1")


class _WithHeaders:
    """A client socket whose first answer gets the security headers after its
    status line."""

    def __init__(self, sock, lines: bytes):
        self._sock = sock
        self._lines = lines

    def sendall(self, data: bytes) -> None:
        if self._lines and data.startswith(b"HTTP/"):
            end = data.find(b"\r\n")
            if end > 0:
                data = data[:end + 2] + self._lines + data[end + 2:]
            self._lines = b""
        self._sock.sendall(data)

    def __getattr__(self, name):
        return getattr(self._sock, name)


class SyncWorker(_SyncWorker):
    """gunicorn's sync worker (one request at a time, which is what bcrypt's
    cost is sized for), with the security headers on its own answers."""

    _lines = b""

    def init_process(self):
        self._lines = _header_lines()
        super().init_process()

    def load_wsgi(self):
        super().load_wsgi()
        application, allowed = self.wsgi, list(self.cfg.forwarded_allow_ips)

        def marking_the_peer(environ, start_response):
            environ[PEER_IS_PROXY] = peer_is_proxy(environ.get("REMOTE_ADDR") or "", allowed)
            return application(environ, start_response)

        self.wsgi = marking_the_peer

    def handle_error(self, req, client, addr, exc):
        super().handle_error(req, _WithHeaders(client, self._lines or _header_lines()), addr, exc)
