"""Tokens out of the addresses of pages. A callback link and a reset link
carry their token in the query; the request that opens such a link only
moves the token into the session (Flask's signed cookie) and sends the
browser on to the same path without the query, where the view takes the
token from the session. So no page is ever shown at an address that holds a
token: no Referer carries one, and neither does any later request line.
The one request line with a token is the link's own GET, which does no more
than set the cookie; nginx's error log writes it only when that request
fails on its way to the application (gunicorn gone or not answering)."""

from __future__ import annotations

from flask import redirect, request, session, url_for


def opened(key: str):
    """The answer to a GET (or HEAD) whose query carries a token: the token
    kept in the session under ``key``, and a redirect to this view's address
    without the query. None for any other request, which the view serves
    with what the session holds."""
    token = request.args.get("token") if request.method in ("GET", "HEAD") else None
    if token is None:
        return None
    session[key] = token
    return redirect(url_for(request.endpoint))
