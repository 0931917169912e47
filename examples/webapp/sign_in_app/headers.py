"""The security headers that every answer carries: the application's own
pages, and the error answers that gunicorn writes itself (see
gunicorn_worker.py)."""

from __future__ import annotations

from flask import Flask, request

# Pages are made of the site's own style sheet and forms; nothing else loads,
# nothing runs, and no other site may frame them.
CONTENT_SECURITY_POLICY = ("default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
                           "frame-ancestors 'none'; base-uri 'none'")
# Tokens travel in URLs (callback and reset links): a page's address goes to
# no other site, not even its origin. Within the site the browser sends the
# full Referer, which the CSRF check wants on HTTPS to see that a form was
# posted from this site.
REFERRER_POLICY = "same-origin"
HSTS = "max-age=63072000; includeSubDomains"


def security_headers(https: bool) -> dict[str, str]:
    """The headers of every answer; HSTS only for an https site."""
    headers = {
        "Content-Security-Policy": CONTENT_SECURITY_POLICY,
        "X-Frame-Options": "DENY",
        "X-Content-Type-Options": "nosniff",
        "Referrer-Policy": REFERRER_POLICY,
    }
    if https:
        headers["Strict-Transport-Security"] = HSTS
    return headers


def init_app(app: Flask, https: bool) -> None:
    fixed = security_headers(https)

    @app.after_request
    def add_security_headers(response):
        response.headers.update(fixed)
        if request.endpoint != "static":
            # Pages carry tokens and profiles: keep them out of every cache.
            response.headers["Cache-Control"] = "no-store"
        return response
