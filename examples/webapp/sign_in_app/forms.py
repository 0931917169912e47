"""The forms, and the one rule for where the browser may be sent."""

from __future__ import annotations

import urllib.parse

from flask_wtf import FlaskForm
from wtforms import HiddenField, PasswordField, StringField
from wtforms.validators import DataRequired, EqualTo, Length, ValidationError

from .store import MAX_PASSWORD_BYTES


def local_path(state: object) -> str | None:
    """Answer ``state`` if it is a path on this site, else None.

    Accepted: "/" followed by a path, query and fragment. Refused: anything
    with a scheme or a host ("https://evil.example", "//evil.example"), and
    what browsers turn into one: a backslash, which they read as a slash
    ("/\\evil.example"), and control characters or spaces, which they drop
    ("/\\t/evil.example").
    """
    if not isinstance(state, str) or not state.startswith("/") or len(state) > 2000:
        return None
    if "\\" in state or any(ord(c) <= 0x20 or ord(c) == 0x7F for c in state):
        return None
    if state.startswith("//"):
        return None
    parts = urllib.parse.urlsplit(state)
    if parts.scheme or parts.netloc:
        return None
    return state


def _password_fits(form: FlaskForm, password: PasswordField) -> None:
    # bcrypt reads no further than this; the store refuses longer ones.
    if len(password.data.encode("utf-8", "surrogatepass")) > MAX_PASSWORD_BYTES:
        raise ValidationError(f"at most {MAX_PASSWORD_BYTES} bytes")


class SignInForm(FlaskForm):
    username = StringField("User name", validators=[DataRequired(), Length(max=200)])
    password = PasswordField("Password", validators=[DataRequired()])
    state = HiddenField()


class ResetRequestForm(FlaskForm):
    username = StringField("User name", validators=[DataRequired(), Length(max=200)])


class NewPasswordForm(FlaskForm):
    # The reset token is not a field: it stays in the session (link_tokens.py).
    password = PasswordField("New password", validators=[DataRequired(), Length(min=8), _password_fits])
    confirm = PasswordField("Repeat it", validators=[EqualTo("password", "the two passwords differ")])
