"""A sign-in web application on the authenticator module, meant to be copied.

`make demo` runs it under gunicorn with several worker processes on
127.0.0.1:8000 (``python examples/webapp/sign_in_app.py`` does the same in an
environment that has the packages of requirements.txt). In production, run
``gunicorn -c gunicorn.conf.py`` from this folder with the settings below;
README.md's "Running in production" says how.

Settings (environment variables; all optional):

  AUTHENTICATOR_DEMO_PORT              port on 127.0.0.1 for `make demo` (8000)
  AUTHENTICATOR_DEMO_WORKERS           gunicorn worker processes (4)
  AUTHENTICATOR_DEMO_BASE_URL          the site's address, from which every link
                                       is made (http://127.0.0.1:PORT); https
                                       turns on Secure cookies and HSTS
  AUTHENTICATOR_DEMO_TRUSTED_HOSTS     host names accepted in the Host header,
                                       comma-separated (the base URL's); any
                                       other is answered 400
  AUTHENTICATOR_DEMO_PROXIES           how many proxies in front set trusted
                                       X-Forwarded-For/-Proto/-Host headers (0)
  AUTHENTICATOR_DEMO_INSTANCE          the instance folder: database, secrets
                                       (examples/webapp/instance)
  AUTHENTICATOR_DEMO_DATABASE_URL      a SQLAlchemy database URL
                                       (SQLite in the instance folder)
  AUTHENTICATOR_DEMO_MAIL              outbox (the demo mailbox), or an
                                       smtp://, smtp+starttls:// or smtps:// URL
  AUTHENTICATOR_DEMO_MAIL_FROM         the sender of reset mail
  AUTHENTICATOR_DEMO_HTPASSWD          an htpasswd file (bcrypt lines) whose users
                                       `make demo` stores instead of the demo user
  AUTHENTICATOR_DEMO_PASSWORD          the demo user's password (a fresh random
                                       one at every `make demo` by default)
  AUTHENTICATOR_DEMO_SECRET            Flask's secret key, which signs the session
                                       cookie (made once into the instance folder)
  AUTHENTICATOR_DEMO_KEY               the module's signing key for callback and
                                       reset tokens (made once into the instance
                                       folder)
  AUTHENTICATOR_DEMO_CALLBACK_LIFETIME seconds a callback link stays valid (15)
  AUTHENTICATOR_DEMO_BCRYPT_ROUNDS     bcrypt cost of new password hashes (12)
  AUTHENTICATOR_DEMO_LIMIT_PER_USER    sign-in failures, and reset requests, per
                                       user name and window (5)
  AUTHENTICATOR_DEMO_LIMIT_PER_ADDRESS the same per client address (30)
  AUTHENTICATOR_DEMO_LIMIT_WINDOW      the window, in seconds (900)

The flows:

  sign-in   GET /sign-in?next=/path shows the form; POST /sign-in calls
            authenticate and redirects to /callback?token=...; the callback calls
            parse_callback and refresh, signs the user in (Flask-Login) and
            redirects to the state (/profile by default).
  reset     POST /reset issues a reset token and mails the link (to the outbox
            that /mailbox shows, by default); the link opens a new-password form;
            its submit calls parse_password_reset_token and stores the new
            password only if the stored hash is still the one the link was
            issued for, which ends the link and every session of the user.
"""

from __future__ import annotations

import datetime
import hmac
import json
import logging
import os
import secrets
import socket
import sys
import tempfile
import urllib.parse
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import click
from flask import Flask, redirect, render_template, request, session, url_for
from flask_login import LoginManager, UserMixin, current_user, login_required, login_user, logout_user
from flask_wtf import FlaskForm
from flask_wtf.csrf import CSRFError, CSRFProtect
from werkzeug.exceptions import BadRequest, RequestEntityTooLarge
from werkzeug.middleware.proxy_fix import ProxyFix
from wtforms import HiddenField, PasswordField, StringField
from wtforms.validators import DataRequired, EqualTo, Length, ValidationError

import userdb
from log_masking import mask_logger
from authenticator import LocalAuthenticator
from reset_mail import OutboxSender, ResetMail, make_sender
from userdb import MAX_PASSWORD_BYTES, RateLimiter, UserRecord, UserStore

APP_DIR = Path(__file__).resolve().parent
DEMO_USER = "demo"
DEFAULT_PORT = 8000
DEFAULT_WORKERS = 4
# Where the browser goes after signing in when the form names no page of ours.
DEFAULT_STATE = "/profile"
# What the demo stores in the callback token next to the user name; a real
# host puts here what its refresh token should carry.
TOKEN_INFO = {"scope": "profile"}
# The module's key signs HS512 tokens: HMAC wants a key as long as its hash.
MIN_KEY_BYTES = 64
# Forms are small; anything larger is refused before it is read.
MAX_CONTENT_LENGTH = 16 * 1024
SESSION_LIFETIME = datetime.timedelta(hours=8)
# Pages are made of the site's own style sheet and forms; nothing else loads,
# nothing runs, and no other site may frame them.
CONTENT_SECURITY_POLICY = ("default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
                           "frame-ancestors 'none'; base-uri 'none'")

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
    token = HiddenField(validators=[DataRequired()])
    password = PasswordField("New password", validators=[DataRequired(), Length(min=8), _password_fits])
    confirm = PasswordField("Repeat it", validators=[EqualTo("password", "the two passwords differ")])


@dataclass
class Settings:
    """The settings, read from a mapping (the environment by default)."""

    port: int
    workers: int
    base_url: str
    trusted_hosts: list[str]
    proxies: int
    instance: Path
    database_url: str
    mail: str
    mail_from: str
    htpasswd: str | None
    demo_password: str | None
    secret: str | None
    key: str | None
    callback_lifetime: int
    bcrypt_rounds: int
    limit_per_user: int
    limit_per_address: int
    limit_window: int

    @classmethod
    def read(cls, env: Mapping[str, str]) -> Settings:
        def get(name: str, default: str | None = None) -> str | None:
            return env.get("AUTHENTICATOR_DEMO_" + name) or default

        def number(name: str, default: int) -> int:
            value = get(name)
            try:
                return int(value) if value is not None else default
            except ValueError:
                raise ValueError(f"AUTHENTICATOR_DEMO_{name} must be a whole number, not {value!r}") from None

        port = number("PORT", DEFAULT_PORT)
        base_url = (get("BASE_URL") or f"http://127.0.0.1:{port}").rstrip("/")
        parts = urllib.parse.urlsplit(base_url)
        if parts.scheme not in ("http", "https") or not parts.hostname or parts.path or parts.query:
            raise ValueError("AUTHENTICATOR_DEMO_BASE_URL must be http(s)://host[:port], with no path")
        hosts = get("TRUSTED_HOSTS")
        instance = Path(get("INSTANCE") or APP_DIR / "instance").resolve()
        return cls(
            port=port,
            workers=number("WORKERS", DEFAULT_WORKERS),
            base_url=base_url,
            trusted_hosts=[h.strip() for h in hosts.split(",") if h.strip()] if hosts else [parts.hostname],
            proxies=number("PROXIES", 0),
            instance=instance,
            database_url=get("DATABASE_URL") or f"sqlite:///{instance / 'users.sqlite3'}",
            mail=get("MAIL", "outbox"),
            mail_from=get("MAIL_FROM", f"sign-in <no-reply@{parts.hostname}>"),
            htpasswd=get("HTPASSWD"),
            demo_password=get("PASSWORD"),
            secret=get("SECRET"),
            key=get("KEY"),
            callback_lifetime=number("CALLBACK_LIFETIME", LocalAuthenticator.CALLBACK_TOKEN_LIFETIME),
            bcrypt_rounds=number("BCRYPT_ROUNDS", 12),
            limit_per_user=number("LIMIT_PER_USER", 5),
            limit_per_address=number("LIMIT_PER_ADDRESS", 30),
            limit_window=number("LIMIT_WINDOW", 900),
        )


def instance_secrets(settings: Settings, warn: Callable[[str], None]) -> tuple[str, str]:
    """Flask's secret key and the module's signing key: from the settings, or
    else from ``secrets.json`` in the instance folder, made once (mode 0600)
    by whichever process comes first and read by every other."""
    secret, key = settings.secret, settings.key
    if secret and key:
        return secret, key
    path = settings.instance / "secrets.json"
    if not path.exists():
        settings.instance.mkdir(parents=True, exist_ok=True)
        made = {"secret_key": secrets.token_urlsafe(32), "signing_key": secrets.token_urlsafe(64)}
        fd, temporary = tempfile.mkstemp(dir=settings.instance, prefix=".secrets-")  # mode 0600
        try:
            with os.fdopen(fd, "w") as out:
                json.dump(made, out)
            # A link fails if another process made the file first; theirs stands.
            os.link(temporary, path)
            warn(f"made new secrets into {path}")
        except FileExistsError:
            pass
        finally:
            os.unlink(temporary)
    stored = json.loads(path.read_text())
    return secret or stored["secret_key"], key or stored["signing_key"]


def setup_users(settings: Settings, users: type[UserStore]) -> tuple[str | None, int]:
    """`make demo`'s users: those of the htpasswd file, or the demo user with
    the set password or a fresh random one. Answers that password (None for
    a file) and how many users the file held."""
    if settings.htpasswd:
        count = 0
        with open(settings.htpasswd, encoding="utf-8") as lines:
            for number, line in enumerate(lines, start=1):
                line = line.strip()
                if not line or line.startswith("#"):
                    continue
                name, _, hashed = line.partition(":")
                try:
                    users.put_hash(name, hashed)
                except ValueError:
                    raise ValueError(f"{settings.htpasswd}, line {number}: expected 'name:bcrypt hash'") from None
                count += 1
        return None, count
    password = settings.demo_password or secrets.token_urlsafe(9)
    if users.exists(DEMO_USER):
        record = users.load(DEMO_USER)
        if not users.validate_htpasswd(password, record.hashed_passwd):
            users.set_password(DEMO_USER, password)
    else:
        users.add(DEMO_USER, password, display_name="Demo User", email="demo@example.org", team="sign-in demo")
    return password, 0


def user_class(settings: Settings) -> type[UserStore]:
    """The user class of this app: the store over the configured database
    (its tables made if they are missing) at the configured bcrypt cost."""
    engine = userdb.make_engine(settings.database_url)
    userdb.create_tables(engine)

    class Users(UserStore):
        pass

    Users.engine = engine
    Users.bcrypt_rounds = settings.bcrypt_rounds
    return Users


class SessionUser(UserMixin):
    """The signed-in user for Flask-Login. Its id binds the session to the
    user's session counter and password hash: raising the one or changing
    the other ends every session made before."""

    def __init__(self, record: UserRecord, secret: str):
        self.record = record
        self.name = record.name
        self._id = f"{record.session_counter}:{userdb.session_fingerprint(secret, record)}:{record.name}"

    def get_id(self) -> str:
        return self._id


def _print(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def _app_logging() -> None:
    # The app's own log goes to standard error (gunicorn's error log) with
    # every token masked. A host that configures logging itself keeps its own.
    if not log.handlers:
        handler = logging.StreamHandler()
        handler.setFormatter(logging.Formatter("%(asctime)s [%(process)d] %(name)s: %(message)s"))
        log.addHandler(handler)
        log.setLevel(logging.INFO)
        log.propagate = False
    mask_logger(log)


def create_app(env: Mapping[str, str] | None = None, warn: Callable[[str], None] | None = None) -> Flask:
    """Make the application from the settings in ``env`` (the environment by
    default). Each application gets a user class and an authenticator class
    of its own. ``warn`` receives notes about the settings (standard error
    by default)."""
    settings = Settings.read(os.environ if env is None else env)
    warn = warn or _print
    _app_logging()
    settings.instance.mkdir(parents=True, exist_ok=True)

    Users = user_class(settings)
    engine = Users.engine
    # Made now, so that the first unknown user costs no more than the next.
    Users.make_dummy_hash()

    secret_key, signing_key = instance_secrets(settings, warn)
    if len(signing_key.encode("utf-8")) < MIN_KEY_BYTES:
        warn(f"warning: AUTHENTICATOR_DEMO_KEY is shorter than {MIN_KEY_BYTES} bytes")

    class SignIn(LocalAuthenticator):
        user_engine = Users
        key = signing_key
        CALLBACK_TOKEN_LIFETIME = settings.callback_lifetime

    https = settings.base_url.startswith("https://")
    app = Flask(__name__, instance_path=str(settings.instance))
    app.config.update(
        SECRET_KEY=secret_key,
        TRUSTED_HOSTS=settings.trusted_hosts,
        MAX_CONTENT_LENGTH=MAX_CONTENT_LENGTH,
        SESSION_COOKIE_HTTPONLY=True,
        SESSION_COOKIE_SAMESITE="Lax",
        SESSION_COOKIE_SECURE=https,
        PERMANENT_SESSION_LIFETIME=SESSION_LIFETIME,
        PREFERRED_URL_SCHEME="https" if https else "http",
    )
    if settings.proxies:
        app.wsgi_app = ProxyFix(app.wsgi_app, x_for=settings.proxies, x_proto=settings.proxies,
                                x_host=settings.proxies)
    CSRFProtect(app)
    sender = make_sender(settings.mail, engine, settings.mail_from)
    limiter = RateLimiter(engine, settings.limit_window)
    login_manager = LoginManager(app)
    app.extensions["sign_in_demo"] = {"users": Users, "auth": SignIn, "sender": sender, "settings": settings}

    @login_manager.user_loader
    def load_user(session_id: str) -> SessionUser | None:
        counter, _, rest = session_id.partition(":")
        fingerprint, _, name = rest.partition(":")
        record = Users.load(name)
        if record is None or str(record.session_counter) != counter:
            return None
        if not hmac.compare_digest(fingerprint, userdb.session_fingerprint(secret_key, record)):
            return None
        return SessionUser(record, secret_key)

    @login_manager.unauthorized_handler
    def to_sign_in():
        return redirect(url_for("sign_in", next=request.full_path.rstrip("?")))

    @app.after_request
    def security_headers(response):
        headers = response.headers
        headers["Content-Security-Policy"] = CONTENT_SECURITY_POLICY
        headers["X-Frame-Options"] = "DENY"
        headers["X-Content-Type-Options"] = "nosniff"
        # Tokens travel in URLs (callback and reset links): never send them to
        # another site. Our own pages get our address, which the CSRF check
        # wants over HTTPS.
        headers["Referrer-Policy"] = "same-origin"
        if request.endpoint != "static":
            # Pages carry tokens and profiles: keep them out of every cache.
            headers["Cache-Control"] = "no-store"
        if https:
            headers["Strict-Transport-Security"] = "max-age=63072000; includeSubDomains"
        return response

    def page(template: str, status: int = 200, **context):
        return render_template(template, **context), status

    def refused(message: str, status: int = 403):
        return page("refused.html", status, message=message)

    def link_to(endpoint: str, **values) -> str:
        # From the configured address, never from the request's Host.
        return settings.base_url + url_for(endpoint, **values)

    def client_address() -> str:
        return request.remote_addr or "unknown"

    def over_limit(flow: str, name: str) -> bool:
        by_user, by_address = limiter.hit(f"{flow} user {name}", f"{flow} address {client_address()}")
        return by_user > settings.limit_per_user or by_address > settings.limit_per_address

    too_many = ("Too many attempts. Please wait {} minutes and try again."
                .format(max(1, settings.limit_window // 60)))

    @app.errorhandler(CSRFError)
    def csrf_refused(error):
        return refused("The form was too old or did not come from this site. Please try again.", 400)

    @app.errorhandler(BadRequest)
    def bad_request(error):
        if request.url_rule is None and not isinstance(error, CSRFError):
            # Refused before routing, for a Host that is not ours: a page
            # without links, which would have to be made from that Host.
            return "Bad request.\n", 400, {"Content-Type": "text/plain; charset=utf-8"}
        return refused("The request was not understood.", 400)

    @app.errorhandler(RequestEntityTooLarge)
    def too_large(error):
        return refused("The request is too large.", 413)

    @app.errorhandler(404)
    def not_found(error):
        return refused("There is no such page.", 404)

    @app.errorhandler(405)
    def not_allowed(error):
        return refused("That is not allowed here.", 405)

    @app.get("/")
    def index():
        return redirect(url_for("profile") if current_user.is_authenticated else url_for("sign_in"))

    @app.route("/sign-in", methods=["GET", "POST"])
    def sign_in():
        form = SignInForm()
        if not form.validate_on_submit():
            if form.is_submitted():
                return page("sign_in.html", 400, form=form)
            # GET and HEAD: the form, and nothing else.
            form.state.data = local_path(request.args.get("next")) or DEFAULT_STATE
            return page("sign_in.html", form=form)
        name, password = form.username.data, form.password.data
        if over_limit("sign-in", name):
            return page("sign_in.html", 429, form=form, refusal=too_many)
        state = local_path(form.state.data)
        if state is None:
            log.warning("sign-in with an off-site state %r: going to %s instead", form.state.data, DEFAULT_STATE)
            state = DEFAULT_STATE
        # The callback link only works in the browser that posted the form:
        # otherwise anyone could send a victim a link that signs them in as
        # the sender.
        nonce = secrets.token_urlsafe(16)
        token = SignIn.authenticate({"username": name, "password": password, "state": state},
                                    {**TOKEN_INFO, "nonce": nonce})
        if not token:
            # An unknown name costs the bcrypt check that a wrong password
            # costs, so that the two cannot be told apart by time.
            if not Users.exists(name):
                Users.dummy_check(password)
            log.info("sign-in refused for %r from %s", name, client_address())
            return page("sign_in.html", 403, form=form, refusal="Wrong user name or password.")
        limiter.forgive(f"sign-in user {name}", f"sign-in address {client_address()}")
        session["sign_in_nonce"] = nonce
        return redirect(url_for("callback", token=token))

    @app.get("/callback")
    def callback():
        user_id, token_info, state = SignIn.parse_callback({"token": request.args.get("token", "")})
        expected = session.get("sign_in_nonce")
        nonce = token_info.pop("nonce", None) if isinstance(token_info, dict) else None
        # Only a valid link for the sign-in pending in this browser uses it
        # up: anything else leaves it for the right link.
        if not user_id or not expected or not isinstance(nonce, str) or not hmac.compare_digest(nonce, expected):
            return refused("This sign-in link is not valid: it has expired, or it was opened "
                           "in another browser. Please sign in again.")
        profile, info = SignIn.refresh(user_id, token_info)
        record = Users.load(user_id)
        if not profile or record is None:
            return refused("This account no longer exists.")
        # A new session for the signed-in user (no fixation).
        session.clear()
        login_user(SessionUser(record, secret_key))
        session.permanent = True
        # The session plays the refresh token (the token information) and the
        # access token (what refresh answered).
        session["token_info"] = token_info
        session["access"] = {"profile": profile, "token_info": info}
        return redirect(local_path(state) or DEFAULT_STATE)

    @app.get("/profile")
    @login_required
    def profile():
        access = session.get("access")
        if not access:
            profile, info = SignIn.refresh(current_user.name, session.get("token_info") or dict(TOKEN_INFO))
            access = {"profile": profile, "token_info": info}
        return page("profile.html", profile=access["profile"], token_info=access["token_info"])

    @app.post("/sign-out")
    def sign_out():
        if current_user.is_authenticated:
            # Ends this session and every copy of its cookie: all sessions
            # of the user were made under the old counter.
            Users.end_sessions(current_user.name)
            logout_user()
        session.clear()
        return redirect(url_for("sign_in"))

    @app.route("/reset", methods=["GET", "POST"])
    def reset_request():
        form = ResetRequestForm()
        if not form.validate_on_submit():
            return page("reset_request.html", 400 if form.is_submitted() else 200, form=form)
        name = form.username.data
        if over_limit("reset", name):
            return page("reset_request.html", 429, form=form, refusal=too_many)
        response = app.make_response(page("reset_sent.html"))
        token = SignIn.get_password_reset_token(name)
        if token:
            record = Users.load(name)
            mail = ResetMail(name, record.email if record else None, link_to("new_password", token=token))

            def send() -> None:
                try:
                    sender.send(mail)
                    log.info("reset link for %r sent: %s", name, mail.link)
                except Exception:
                    log.exception("reset mail for %r not sent", name)

            # Sent once the answer has gone out: the page comes as fast,
            # whether the user exists or not.
            response.call_on_close(send)
        return response

    @app.get("/mailbox")
    def mailbox():
        messages = sender.messages(to=request.args.get("to")) if isinstance(sender, OutboxSender) else None
        return page("mailbox.html", messages=messages)

    @app.route("/reset/new", methods=["GET", "POST"])
    def new_password():
        form = NewPasswordForm()
        invalid = "This reset link is not valid any more. Please ask for a new one."
        if not form.validate_on_submit():
            if form.is_submitted():
                return page("new_password.html", 400, form=form)
            token = request.args.get("token", "")
            if not SignIn.parse_password_reset_token({"token": token}):
                return refused(invalid)
            form.token.data = token
            return page("new_password.html", form=form)
        record = SignIn.parse_password_reset_token({"token": form.token.data})
        # Stored only if the hash is still the one the link was made for:
        # the link works once, even for two submissions at the same time.
        if not record or not Users.replace_password(record.name, record.hashed_passwd, form.password.data):
            return refused(invalid)
        log.info("password of %r changed through a reset link", record.name)
        return page("password_changed.html")

    @app.cli.command("add-user")
    @click.argument("name")
    @click.option("--email")
    @click.option("--display-name")
    @click.password_option()
    def add_user(name, email, display_name, password):
        """Add a user to the database."""
        Users.add(name, password, email=email, display_name=display_name)
        click.echo(f"added {name}")

    @app.cli.command("set-password")
    @click.argument("name")
    @click.password_option()
    def set_password(name, password):
        """Give a user a new password (this ends the user's sessions)."""
        Users.set_password(name, password)
        click.echo(f"password of {name} changed")

    return app


def port_is_free(port: int) -> bool:
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def main() -> None:
    """`make demo`: store the demo user, make the secrets, print how to sign
    in, then become gunicorn serving the application on 127.0.0.1."""
    try:
        settings = Settings.read(os.environ)
    except ValueError as error:
        sys.exit(f"sign-in demo: {error}")
    if not port_is_free(settings.port):
        sys.exit(f"sign-in demo: port {settings.port} on 127.0.0.1 is in use; "
                 "choose another with AUTHENTICATOR_DEMO_PORT=...")
    settings.instance.mkdir(parents=True, exist_ok=True)
    instance_secrets(settings, _print)
    Users = user_class(settings)
    password, loaded = setup_users(settings, Users)
    Users.engine.dispose()

    url = f"http://127.0.0.1:{settings.port}/"
    print(f"\nSign-in demo: {url}", flush=True)
    if password is not None:
        print(f"  user name: {DEMO_USER}\n  password:  {password}", flush=True)
    else:
        print(f"  users from {settings.htpasswd}: {loaded}\n"
              "  (a password reset changes the database, not the file)", flush=True)
    if settings.mail == "outbox":
        print(f"  demo mailbox (stands in for e-mail): {url}mailbox", flush=True)
    print(f"  {settings.workers} gunicorn workers, database {settings.database_url.split('://')[0]}\n"
          "Press Ctrl-C to stop.\n", flush=True)
    os.chdir(APP_DIR)
    os.execv(sys.executable, [sys.executable, "-m", "gunicorn", "-c", str(APP_DIR / "gunicorn.conf.py"),
                              "--bind", f"127.0.0.1:{settings.port}", "--workers", str(settings.workers)])


if __name__ == "__main__":
    main()
