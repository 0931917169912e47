"""The sign-in flow: the form, whose POST calls ``authenticate`` and sends
the browser to /callback?token=...; the callback, which calls
``parse_callback`` and ``refresh`` and signs the user in with Flask-Login;
the profile; and sign-out."""

from __future__ import annotations

import hmac
import logging
import secrets

from flask import Blueprint, after_this_request, redirect, request, session, url_for
from flask_login import LoginManager, UserMixin, current_user, login_required, login_user, logout_user

from . import store
from .devices import device_of, remember_device
from .forms import SignInForm, local_path
from .link_tokens import opened
from .pages import page, refused
from .services import client_address, services, too_many
from .store import UserRecord

log = logging.getLogger("sign_in_app")
bp = Blueprint("auth", __name__)
login_manager = LoginManager()

# Where the browser goes after signing in when the form names no page of ours.
DEFAULT_STATE = "/profile"
# What the demo stores in the callback token next to the user name; a real
# host puts here what its refresh token should carry.
TOKEN_INFO = {"scope": "profile"}
# Where the session keeps the token of the callback link this browser opened.
CALLBACK_TOKEN = "callback_token"


class SessionUser(UserMixin):
    """The signed-in user for Flask-Login. Its id binds the session to the
    user's session counter and password hash: raising the one or changing
    the other ends every session made before."""

    def __init__(self, record: UserRecord, secret: str):
        self.record = record
        self.name = record.name
        self._id = f"{record.session_counter}:{store.session_fingerprint(secret, record)}:{record.name}"

    def get_id(self) -> str:
        return self._id


@login_manager.user_loader
def load_user(session_id: str) -> SessionUser | None:
    found = services()
    counter, _, rest = session_id.partition(":")
    fingerprint, _, name = rest.partition(":")
    record = found.users.load(name)
    if record is None or str(record.session_counter) != counter:
        return None
    if not hmac.compare_digest(fingerprint, store.session_fingerprint(found.secret_key, record)):
        return None
    return SessionUser(record, found.secret_key)


@login_manager.unauthorized_handler
def to_sign_in():
    return redirect(url_for("auth.sign_in", next=request.full_path.rstrip("?")))


@bp.get("/")
def index():
    return redirect(url_for("auth.profile") if current_user.is_authenticated else url_for("auth.sign_in"))


@bp.route("/sign-in", methods=["GET", "POST"])
def sign_in():
    found = services()
    form = SignInForm()
    if not form.validate_on_submit():
        if form.is_submitted():
            return page("sign_in.html", 400, form=form)
        # GET and HEAD: the form, and nothing else.
        form.state.data = local_path(request.args.get("next")) or DEFAULT_STATE
        return page("sign_in.html", form=form)
    name, password = form.username.data, form.password.data
    address = client_address()
    # Counted before the password is checked, so that requests at once pass
    # no limit; a browser where this user signed in before is let past the
    # name's and the address's limits, which a guesser may have filled.
    attempt = found.limits.sign_in(name, address, device_of(found.secret_key, name))
    if attempt is None:
        return page("sign_in.html", 429, form=form, refusal=too_many())
    state = local_path(form.state.data)
    if state is None:
        log.warning("sign-in with an off-site state %r: going to %s instead", form.state.data, DEFAULT_STATE)
        state = DEFAULT_STATE
    # The callback link only works in the browser that posted the form:
    # otherwise anyone could send a victim a link that signs them in as
    # the sender.
    nonce = secrets.token_urlsafe(16)
    with attempt:
        token = found.auth.authenticate({"username": name, "password": password, "state": state},
                                        {**TOKEN_INFO, "nonce": nonce})
        if token:
            attempt.succeeded()
        elif not found.users.exists(name):
            # An unknown name costs the bcrypt check that a wrong password
            # costs, so that the two cannot be told apart by time.
            found.users.dummy_check(password)
    if not token:
        log.info("sign-in refused for %r from %s", name, address)
        return page("sign_in.html", 403, form=form, refusal="Wrong user name or password.")
    session["sign_in_nonce"] = nonce
    after_this_request(lambda response: remember_device(response, found.secret_key, name, found.settings.https))
    return redirect(url_for("auth.callback", token=token))


@bp.get("/callback")
def callback():
    # /callback?token=... keeps the token in the session and comes back here
    # without it (link_tokens.py).
    opening = opened(CALLBACK_TOKEN)
    if opening:
        return opening
    found = services()
    user_id, token_info, state = found.auth.parse_callback({"token": session.pop(CALLBACK_TOKEN, "")})
    expected = session.get("sign_in_nonce")
    nonce = token_info.pop("nonce", None) if isinstance(token_info, dict) else None
    # Only a valid link for the sign-in pending in this browser uses it
    # up: anything else leaves it for the right link.
    if not user_id or not expected or not isinstance(nonce, str) or not hmac.compare_digest(nonce, expected):
        return refused("This sign-in link is not valid: it has expired, or it was opened "
                       "in another browser. Please sign in again.")
    profile, info = found.auth.refresh(user_id, token_info)
    record = found.users.load(user_id)
    if not profile or record is None:
        return refused("This account no longer exists.")
    # A new session for the signed-in user (no fixation).
    session.clear()
    login_user(SessionUser(record, found.secret_key))
    session.permanent = True
    # The session plays the refresh token (the token information) and the
    # access token (what refresh answered).
    session["token_info"] = token_info
    session["access"] = {"profile": profile, "token_info": info}
    return redirect(local_path(state) or DEFAULT_STATE)


@bp.get("/profile")
@login_required
def profile():
    access = session.get("access")
    if not access:
        profile, info = services().auth.refresh(current_user.name, session.get("token_info") or dict(TOKEN_INFO))
        access = {"profile": profile, "token_info": info}
    return page("profile.html", profile=access["profile"], token_info=access["token_info"])


@bp.post("/sign-out")
def sign_out():
    if current_user.is_authenticated:
        # Ends this session and every copy of its cookie: all sessions
        # of the user were made under the old counter.
        services().users.end_sessions(current_user.name)
        logout_user()
    session.clear()
    return redirect(url_for("auth.sign_in"))
