"""Device cookies: a browser in which a user signed in carries a cookie that
names the user and a random nonce, signed with the application's secret
key. A sign-in or a reset request for that user from that browser is let
past the limits of the name and of the address (limits.py), which an
attacker can fill, and counts against the nonce instead: a stolen cookie
locks itself out, not the user.
"""

from __future__ import annotations

import secrets

from flask import Response, request
from itsdangerous import BadSignature, URLSafeTimedSerializer

COOKIE_NAME = "sign_in_device"
# A browser stays known this long after the last sign-in in it; every
# sign-in gives it a fresh cookie.
LIFETIME = 180 * 24 * 3600
# Keeps these signatures apart from the session's, made with the same key.
SALT = "sign-in device"


def _serializer(secret_key: str) -> URLSafeTimedSerializer:
    return URLSafeTimedSerializer(secret_key, salt=SALT)


def device_of(secret_key: str, name: str) -> str | None:
    """The nonce of the request's device cookie, if the cookie is valid and
    names ``name``; else None."""
    value = request.cookies.get(COOKIE_NAME)
    if not value:
        return None
    try:
        signed = _serializer(secret_key).loads(value, max_age=LIFETIME)
    except BadSignature:
        return None
    if not isinstance(signed, dict) or signed.get("user") != name or not isinstance(signed.get("nonce"), str):
        return None
    return signed["nonce"]


def remember_device(response: Response, secret_key: str, name: str, secure: bool) -> Response:
    """Give the browser a new device cookie for ``name``."""
    value = _serializer(secret_key).dumps({"user": name, "nonce": secrets.token_urlsafe(16)})
    response.set_cookie(COOKIE_NAME, value, max_age=LIFETIME, secure=secure,
                        httponly=True, samesite="Lax")
    return response
