"""The password reset flow: POST /reset mails a link with a reset token; the
link (its token moved into the session, see link_tokens.py) opens a
new-password form at /reset/new, whose submit calls
``parse_password_reset_token`` and stores the new password only if the
stored hash is still the one the link was issued for, which ends the link
and every session of the user."""

from __future__ import annotations

import logging
import urllib.parse

from flask import Blueprint, current_app, session, url_for

from .devices import device_of
from .forms import NewPasswordForm, ResetRequestForm
from .link_tokens import opened
from .mail import ResetMail
from .pages import page, refused
from .services import client_address, services, too_many

log = logging.getLogger("sign_in_app")
bp = Blueprint("reset", __name__)
# Where the session keeps the token of the reset link that this browser opened.
RESET_TOKEN = "reset_token"


@bp.route("/reset", methods=["GET", "POST"])
def reset_request():
    found = services()
    form = ResetRequestForm()
    if not form.validate_on_submit():
        return page("reset_request.html", 400 if form.is_submitted() else 200, form=form)
    name = form.username.data
    # Strangers can use up a name's mails; the user's own browser, where
    # they signed in before, still gets one.
    if not found.limits.reset_allowed(name, client_address(), device_of(found.secret_key, name)):
        return page("reset_request.html", 429, form=form, refusal=too_many())
    # From the configured address, never from the request's Host.
    link_base = found.settings.base_url + url_for("reset.new_password")
    response = current_app.make_response(page("reset_sent.html"))

    def send() -> None:
        # Everything that depends on whether the user exists happens once
        # the answer has gone out, so that known and unknown names do the
        # same work, the same reads and writes, before it.
        try:
            token = found.auth.get_password_reset_token(name)
            if not token:
                return
            record = found.users.load(name)
            mail = ResetMail(name, record.email if record else None,
                             link_base + "?" + urllib.parse.urlencode({"token": token}))
            found.sender.send(mail)
            log.info("reset link for %r sent: %s", name, mail.link)
        except Exception:
            log.exception("reset mail for %r not sent", name)

    response.call_on_close(send)
    return response


@bp.route("/reset/new", methods=["GET", "POST"])
def new_password():
    opening = opened(RESET_TOKEN)
    if opening:
        return opening
    found = services()
    form = NewPasswordForm()
    invalid = "This reset link is not valid any more. Please ask for a new one."
    token = session.get(RESET_TOKEN, "")
    if not form.validate_on_submit():
        if form.is_submitted():
            return page("new_password.html", 400, form=form)
        if not found.auth.parse_password_reset_token({"token": token}):
            session.pop(RESET_TOKEN, None)
            return refused(invalid)
        return page("new_password.html", form=form)
    record = found.auth.parse_password_reset_token({"token": token})
    # Stored only if the hash is still the one the link was made for:
    # the link works once, even for two submissions at the same time.
    if not record or not found.users.replace_password(record.name, record.hashed_passwd, form.password.data):
        session.pop(RESET_TOKEN, None)
        return refused(invalid)
    session.pop(RESET_TOKEN, None)
    found.limits.password_reset(record.name)
    log.info("password of %r changed through a reset link", record.name)
    return page("password_changed.html")
