"""What the application refuses before any view reads a request: bodies over
the limit, chunked or not, and control characters in a form field or a query
parameter."""

from __future__ import annotations

import io

from flask import Flask, abort, request

from .store import has_control_characters

# Forms are small; anything larger is refused before it is read.
MAX_CONTENT_LENGTH = 16 * 1024


class BodyLimit:
    """WSGI middleware: a body without a Content-Length (chunked) is read up
    to one byte past ``limit``; if it is longer, the request is answered 413
    without reaching the application, else the application gets the body
    with its length set, as if the client had sent one. (Werkzeug refuses a
    Content-Length over MAX_CONTENT_LENGTH itself.)"""

    def __init__(self, app, limit: int):
        self.app = app
        self.limit = limit

    def __call__(self, environ, start_response):
        if not environ.get("CONTENT_LENGTH") and environ.get("wsgi.input_terminated"):
            stream = environ["wsgi.input"]
            body = b""
            while len(body) <= self.limit:
                chunk = stream.read(self.limit + 1 - len(body))
                if not chunk:
                    break
                body += chunk
            if len(body) > self.limit:
                environ["sign_in_app.body_too_large"] = True
                body = b""
            environ["wsgi.input"] = io.BytesIO(body)
            environ["CONTENT_LENGTH"] = str(len(body))
        return self.app(environ, start_response)


def init_app(app: Flask) -> None:
    app.config["MAX_CONTENT_LENGTH"] = MAX_CONTENT_LENGTH
    app.wsgi_app = BodyLimit(app.wsgi_app, MAX_CONTENT_LENGTH)

    # Registered before the CSRF check's, so it runs first.
    @app.before_request
    def refuse_control_characters():
        if request.environ.get("sign_in_app.body_too_large"):
            abort(413)
        # Nothing this site asks for holds a control character; PostgreSQL
        # could not even store a NUL.
        for values in (request.args, request.form):
            for key, value in values.items(multi=True):
                if has_control_characters(key) or has_control_characters(value):
                    abort(400)
