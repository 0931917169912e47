"""A small sign-in web application on the authenticator module.

Run it with `make demo`, or `python examples/webapp/sign_in_app.py` in an
environment that has the module, the stand-in user store and the packages of
requirements.txt. It serves on 127.0.0.1 only, until Ctrl-C.

Settings (environment variables; all optional):

  AUTHENTICATOR_DEMO_PORT              port to listen on (8000)
  AUTHENTICATOR_DEMO_HTPASSWD          an htpasswd file (bcrypt lines) to load the
                                       users from, instead of the one demo user
  AUTHENTICATOR_DEMO_PASSWORD          the demo user's password (random by default)
  AUTHENTICATOR_DEMO_SECRET            Flask's secret key, which signs the session
                                       cookie (random by default)
  AUTHENTICATOR_DEMO_KEY               the module's signing key for callback and
                                       reset tokens (random by default)
  AUTHENTICATOR_DEMO_CALLBACK_LIFETIME seconds a callback link stays valid (15)
  AUTHENTICATOR_DEMO_BCRYPT_ROUNDS     bcrypt cost of new password hashes (12)

The flows:

  sign-in   GET /sign-in?next=/path shows the form; POST /sign-in calls
            authenticate and redirects to /callback?token=...; the callback calls
            parse_callback, keeps the token information in the session, calls
            refresh for the access data and redirects to the state (/profile by
            default).
  reset     POST /reset issues a reset token and "sends" the link to the demo
            mailbox (/mailbox, and the log); the link opens a new-password form;
            its submit calls parse_password_reset_token and stores the new
            password in the user store, which ends the link.
"""

from __future__ import annotations

import collections
import hmac
import logging
import os
import secrets
import sys
import urllib.parse
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Callable

from flask import Flask, redirect, render_template, request, session, url_for
from flask_wtf import FlaskForm
from flask_wtf.csrf import CSRFError, CSRFProtect
from wtforms import HiddenField, PasswordField, StringField
from wtforms.validators import DataRequired, EqualTo, Length, ValidationError

from authenticator import LocalAuthenticator
from kov_meta_auth.user import MAX_PASSWORD_BYTES, User

DEMO_USER = "demo"
DEFAULT_PORT = 8000
# Where the browser goes after signing in when the form names no page of ours.
DEFAULT_STATE = "/profile"
# What the demo stores in the callback token next to the user name; a real
# host puts here what its refresh token should carry.
TOKEN_INFO = {"scope": "profile"}
# The module's key signs HS512 tokens: HMAC wants a key as long as its hash.
MIN_KEY_BYTES = 64

log = logging.getLogger("sign_in_app")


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
    # bcrypt reads no further than this; the user store refuses longer ones.
    if len(password.data.encode("utf-8")) > MAX_PASSWORD_BYTES:
        raise ValidationError(f"at most {MAX_PASSWORD_BYTES} bytes")


class SignInForm(FlaskForm):
    username = StringField("User name", validators=[DataRequired()])
    password = PasswordField("Password", validators=[DataRequired()])
    state = HiddenField()


class ResetRequestForm(FlaskForm):
    username = StringField("User name", validators=[DataRequired()])


class NewPasswordForm(FlaskForm):
    token = HiddenField(validators=[DataRequired()])
    password = PasswordField("New password", validators=[DataRequired(), Length(min=8), _password_fits])
    confirm = PasswordField("Repeat it", validators=[EqualTo("password", "the two passwords differ")])


@dataclass
class Demo:
    """What one application instance holds: its user store, its authenticator
    class and the mailbox that stands in for e-mail."""

    users: type[User]
    auth: type[LocalAuthenticator]
    # The demo user's password, or None when the users come from a file.
    demo_password: str | None
    # How many users the htpasswd file held, when the users come from one.
    loaded: int = 0
    mailbox: collections.deque = field(default_factory=lambda: collections.deque(maxlen=20))


def _setting_or_random(settings: Mapping[str, str], name: str, nbytes: int, ends: str,
                       warn: Callable[[str], None]) -> str:
    value = settings.get(name)
    if value:
        return value
    warn(f"warning: {name} is not set; using a random value made at start ({ends} when the app stops)")
    return secrets.token_urlsafe(nbytes)


def create_app(settings: Mapping[str, str] | None = None,
               warn: Callable[[str], None] | None = None) -> Flask:
    """Make the application from ``settings`` (the environment by default).

    Each application gets a user store and an authenticator class of its own.
    ``warn`` receives the warnings about settings (printed to standard error
    by default).
    """
    if settings is None:
        settings = os.environ
    if warn is None:
        def warn(message: str) -> None:
            print(message, file=sys.stderr, flush=True)

    class Users(User):
        bcrypt_rounds = int(settings.get("AUTHENTICATOR_DEMO_BCRYPT_ROUNDS", "12"))

    signing_key = _setting_or_random(settings, "AUTHENTICATOR_DEMO_KEY", 64,
                                     "callback and reset links stop working", warn)
    if len(signing_key.encode("utf-8")) < MIN_KEY_BYTES:
        warn(f"warning: AUTHENTICATOR_DEMO_KEY is shorter than {MIN_KEY_BYTES} bytes")

    class SignIn(LocalAuthenticator):
        user_engine = Users
        key = signing_key
        CALLBACK_TOKEN_LIFETIME = int(settings.get("AUTHENTICATOR_DEMO_CALLBACK_LIFETIME",
                                                   LocalAuthenticator.CALLBACK_TOKEN_LIFETIME))

    htpasswd = settings.get("AUTHENTICATOR_DEMO_HTPASSWD")
    demo_password = None
    loaded = 0
    if htpasswd:
        loaded = Users.load_htpasswd(htpasswd)
    else:
        demo_password = settings.get("AUTHENTICATOR_DEMO_PASSWORD") or secrets.token_urlsafe(9)
        Users.add(DEMO_USER, demo_password, display_name="Demo User", email="demo@example.org",
                  team="sign-in demo")

    app = Flask(__name__)
    app.config.update(
        SECRET_KEY=_setting_or_random(settings, "AUTHENTICATOR_DEMO_SECRET", 32,
                                      "every browser is signed out", warn),
        SESSION_COOKIE_HTTPONLY=True,
        SESSION_COOKIE_SAMESITE="Lax",
        # Served over plain HTTP on the loopback address; behind HTTPS, also
        # set SESSION_COOKIE_SECURE.
    )
    CSRFProtect(app)
    demo = Demo(users=Users, auth=SignIn, demo_password=demo_password, loaded=loaded)
    app.extensions["sign_in_demo"] = demo

    @app.after_request
    def no_referrer(response):
        # Tokens travel in URLs (callback and reset links): never send them on.
        response.headers["Referrer-Policy"] = "no-referrer"
        return response

    def refused(message: str, status: int = 403):
        return render_template("refused.html", message=message), status

    @app.errorhandler(CSRFError)
    def csrf_refused(error):
        return refused("The form was too old or did not come from this site. Please try again.", 400)

    @app.get("/")
    def index():
        return redirect(url_for("profile") if "access" in session else url_for("sign_in"))

    @app.route("/sign-in", methods=["GET", "POST"])
    def sign_in():
        form = SignInForm()
        if request.method == "GET":
            form.state.data = local_path(request.args.get("next")) or DEFAULT_STATE
            return render_template("sign_in.html", form=form)
        if not form.validate():
            return render_template("sign_in.html", form=form), 400
        state = local_path(form.state.data)
        if state is None:
            log.warning("sign-in with an off-site state %r: going to %s instead", form.state.data, DEFAULT_STATE)
            state = DEFAULT_STATE
        # The callback link only works in the browser that posted the form:
        # otherwise anyone could send a victim a link that signs them in as
        # the sender.
        nonce = secrets.token_urlsafe(16)
        token = SignIn.authenticate(
            {"username": form.username.data, "password": form.password.data, "state": state},
            {**TOKEN_INFO, "nonce": nonce},
        )
        if not token:
            return refused("Wrong user name or password.")
        session["sign_in_nonce"] = nonce
        return redirect(url_for("callback", token=token))

    @app.get("/callback")
    def callback():
        user_id, token_info, state = SignIn.parse_callback({"token": request.args.get("token", "")})
        expected = session.pop("sign_in_nonce", None)
        nonce = token_info.pop("nonce", None) if isinstance(token_info, dict) else None
        if not user_id or not expected or not isinstance(nonce, str) or not hmac.compare_digest(nonce, expected):
            return refused("This sign-in link is not valid: it has expired, or it was opened "
                           "in another browser. Please sign in again.")
        profile, info = SignIn.refresh(user_id, token_info)
        if not profile:
            return refused("This account no longer exists.")
        session.clear()
        # The session plays the refresh token (user name and token
        # information) and the access token (what refresh answered).
        session["user_id"] = user_id
        session["token_info"] = token_info
        session["access"] = {"profile": profile, "token_info": info}
        return redirect(local_path(state) or DEFAULT_STATE)

    @app.get("/profile")
    def profile():
        access = session.get("access")
        if not access:
            return redirect(url_for("sign_in", next=request.full_path.rstrip("?")))
        return render_template("profile.html", profile=access["profile"], token_info=access["token_info"])

    @app.post("/sign-out")
    def sign_out():
        session.clear()
        return redirect(url_for("sign_in"))

    @app.route("/reset", methods=["GET", "POST"])
    def reset_request():
        form = ResetRequestForm()
        if request.method == "GET":
            return render_template("reset_request.html", form=form)
        if not form.validate():
            return render_template("reset_request.html", form=form), 400
        name = form.username.data
        token = SignIn.get_password_reset_token(name)
        if token:
            link = url_for("new_password", token=token, _external=True)
            demo.mailbox.appendleft({"to": name, "link": link})
            log.info("password reset link for %s: %s", name, link)
        # The same page whether the user exists or not.
        return render_template("reset_sent.html")

    @app.get("/mailbox")
    def mailbox():
        return render_template("mailbox.html", messages=list(demo.mailbox))

    @app.route("/reset/new", methods=["GET", "POST"])
    def new_password():
        form = NewPasswordForm()
        if request.method == "GET":
            token = request.args.get("token", "")
            if not SignIn.parse_password_reset_token({"token": token}):
                return refused("This reset link is not valid any more. Please ask for a new one.")
            form.token.data = token
            return render_template("new_password.html", form=form)
        if not form.validate():
            return render_template("new_password.html", form=form), 400
        record = SignIn.parse_password_reset_token({"token": form.token.data})
        if not record:
            return refused("This reset link is not valid any more. Please ask for a new one.")
        # A new hash ends every reset link issued for the old one.
        Users.set_password(record.name, form.password.data)
        return render_template("password_changed.html")

    @app.errorhandler(404)
    def not_found(error):
        return refused("There is no such page.", 404)

    @app.errorhandler(405)
    def not_allowed(error):
        return refused("That is not allowed here.", 405)

    return app


def main() -> None:
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(name)s: %(message)s")
    port = int(os.environ.get("AUTHENTICATOR_DEMO_PORT", DEFAULT_PORT))
    app = create_app()
    demo: Demo = app.extensions["sign_in_demo"]
    url = f"http://127.0.0.1:{port}/"
    print(f"\nSign-in demo: {url}", flush=True)
    if demo.demo_password is not None:
        print(f"  user name: {DEMO_USER}\n  password:  {demo.demo_password}", flush=True)
    else:
        print(f"  users from {os.environ['AUTHENTICATOR_DEMO_HTPASSWD']}: {demo.loaded}\n"
              "  (a password reset changes the user in memory, not the file)", flush=True)
    print(f"  demo mailbox (stands in for e-mail): {url}mailbox\nPress Ctrl-C to stop.\n", flush=True)
    app.run(host="127.0.0.1", port=port)


if __name__ == "__main__":
    main()
