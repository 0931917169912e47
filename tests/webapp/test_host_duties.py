"""What the sign-in web application does as a host, through Flask's test
client, on SQLite and on PostgreSQL: where it lets a browser go, which
headers and cookies it sends, what it refuses, what it stores and what it
logs."""

from __future__ import annotations

import os
import re
import stat
import threading
import urllib.parse

import bcrypt
import pytest

from sign_in_app import limits
from sign_in_app import store as userdb
from conftest import BASE_URL, NEW_PASSWORD, PASSWORD, users_of
from sign_in_app import Settings, local_path, setup_users
from sign_in_app.services import services_of


def outbox(app):
    return services_of(app).sender.messages()


def csrf_of(html: str) -> str:
    """The CSRF token of the first form in a page."""
    match = re.search(r'name="csrf_token"[^>]*value="([^"]+)"', html)
    assert match, "page has no CSRF token"
    return match.group(1)


def post_form(client, path, headers=None, **fields):
    """Posts a form the way a browser would: its page first, for the CSRF
    token. The answer is closed, which sends any mail it left for later."""
    page = client.get(path, headers=headers or {})
    response = client.post(path, data={"csrf_token": csrf_of(page.text), **fields}, headers=headers or {})
    response.close()
    return response


def sign_in(client, username="demo", password=PASSWORD, state="/profile"):
    return post_form(client, "/sign-in", username=username, password=password, state=state)


def open_link(client, link, **kwargs):
    """Opens a callback or reset link as a browser does: the link's own
    answer sends it to the same path without the token; answers what that
    address answers."""
    opened = client.get(link, **kwargs)
    path = urllib.parse.urlsplit(link).path
    assert (opened.status_code, opened.headers.get("Location")) == (302, path)
    return client.get(path, **kwargs)


def signed_in(client, **kwargs):
    """Signs in through the callback; answers where it landed."""
    callback = sign_in(client, **kwargs)
    assert callback.status_code == 302, callback.text
    return open_link(client, callback.headers["Location"])


def reset_link(client, name="demo", headers=None):
    post_form(client, "/reset", headers=headers, username=name)
    return outbox(client.application)[0]["link"]


def set_new_password(client, link, password=NEW_PASSWORD):
    form = open_link(client, link)
    assert form.status_code == 200
    return client.post("/reset/new", data={"csrf_token": csrf_of(form.text), "password": password,
                                           "confirm": password})


@pytest.mark.parametrize("flow", ["callback", "reset"])
def test_a_link_leaves_its_token_in_the_session_not_in_an_address(client, flow):
    link = sign_in(client).headers["Location"] if flow == "callback" else reset_link(client)
    token = link.split("token=", 1)[1]
    landed = open_link(client, link)
    assert landed.status_code == 302 if flow == "callback" else 200
    assert token not in landed.text and token not in landed.headers.get("Location", "")
    if flow == "reset":
        # The form posts to the token-free address, and a token in a POST's
        # query counts for nothing.
        assert 'action="/reset/new"' in landed.text
        other = client.application.test_client()
        form = other.get("/reset")
        done = other.post(f"/reset/new?token={token}", data={
            "csrf_token": csrf_of(form.text), "password": NEW_PASSWORD, "confirm": NEW_PASSWORD})
        assert done.status_code == 403
        assert "Password changed" in set_new_password(client, link).text


# Where the browser may be sent.

@pytest.mark.parametrize(
    "state, accepted",
    [
        ("/profile", True),
        ("/profile?tab=team#top", True),
        ("/", True),
        ("//evil.example", False),
        ("https://evil.example", False),
        ("https:/evil.example", False),
        ("/\\evil.example", False),
        ("\\\\evil.example", False),
        ("/\t/evil.example", False),
        ("/\n/evil.example", False),
        (" /profile", False),
        ("javascript:alert(1)", False),
        ("profile", False),
        ("", False),
        (None, False),
    ],
)
def test_state_is_accepted_only_as_a_local_path(state, accepted):
    assert local_path(state) == (state if accepted else None)


@pytest.mark.parametrize("state", ["//evil.example", "https://evil.example", "/\\evil.example"])
def test_off_site_state_in_the_form_ends_on_the_profile(client, state):
    landing = signed_in(client, state=state)
    assert landing.status_code == 302
    assert landing.headers["Location"] == "/profile"


def test_next_parameter_goes_into_the_form_only_when_local(client):
    assert 'value="/profile?tab=1"' in client.get("/sign-in?next=/profile%3Ftab%3D1").text
    page = client.get("/sign-in?next=//evil.example").text
    assert "evil.example" not in page and 'value="/profile"' in page


# Signing in.

def test_sign_in_goes_to_state_and_profile_shows_no_hash(client):
    landing = signed_in(client, state="/profile?tab=team")
    assert landing.headers["Location"] == "/profile?tab=team"
    profile = client.get("/profile")
    assert profile.status_code == 200
    assert "Demo User" in profile.text and "demo@example.org" in profile.text and "sign-in demo" in profile.text
    with client.session_transaction(base_url=BASE_URL) as session:
        assert session["token_info"] == {"scope": "profile"}
        assert session["_user_id"].endswith(":demo")
        kept = repr(dict(session))
    record = users_of(client.application).load(name="demo")
    assert "hashed_passwd" not in profile.text and record.hashed_passwd[7:] not in profile.text
    # The session keeps a keyed digest of the hash, not the hash.
    assert record.hashed_passwd[7:] not in kept


@pytest.mark.parametrize(
    "username, password", [("demo", "wrong password"), ("nobody", PASSWORD)], ids=["wrong-password", "unknown-user"]
)
def test_wrong_credentials_show_the_form_again(client, username, password):
    response = sign_in(client, username=username, password=password)
    assert response.status_code == 403
    assert '<p id="refusal" class="refusal">Wrong user name or password.</p>' in response.text
    assert re.search(f'<input[^>]*name="username"[^>]*value="{username}"', response.text)
    assert 'name="password"' in response.text and csrf_of(response.text)
    assert client.get("/profile").headers["Location"].startswith("/sign-in")


def test_unknown_user_and_wrong_password_cost_the_same_bcrypt_check(client, monkeypatch):
    checks = []
    original = bcrypt.checkpw

    def checkpw(password, hashed):
        checks.append(userdb.hash_cost(hashed.decode()))
        return original(password, hashed)

    monkeypatch.setattr(bcrypt, "checkpw", checkpw)
    pages = {}
    for username, password in [("demo", "wrong password"), ("nobody", "wrong password")]:
        checks.clear()
        response = sign_in(client, username=username, password=password)
        pages[username] = (response.status_code, response.text.replace(f'value="{username}"', ""))
        assert checks == [4], username
    assert pages["demo"][0] == pages["nobody"][0]
    # The same page, but for the name that was typed and the form's token.
    assert re.sub(r'value="[^"]{40,}"', "", pages["demo"][1]) == re.sub(r'value="[^"]{40,}"', "", pages["nobody"][1])


def test_callback_link_opened_in_another_browser_is_refused(client):
    link = sign_in(client).headers["Location"]
    other = client.application.test_client()
    assert open_link(other, link).status_code == 403
    assert open_link(client, link).status_code == 302


@pytest.mark.parametrize("junk", ["x", "", "eyJhbGciOiJIUzUxMiJ9.e30.c2ln"])
def test_junk_callback_leaves_the_pending_sign_in_alone(client, junk):
    link = sign_in(client).headers["Location"]
    assert open_link(client, f"/callback?token={junk}").status_code == 403
    assert open_link(client, link).status_code == 302
    assert client.get("/profile").status_code == 200


def test_callback_of_another_browser_leaves_the_pending_sign_in_alone(client):
    # A valid link of someone else's sign-in, sent to a victim mid-sign-in.
    foreign = sign_in(client.application.test_client()).headers["Location"]
    link = sign_in(client).headers["Location"]
    assert open_link(client, foreign).status_code == 403
    assert open_link(client, link).status_code == 302


def test_expired_callback_link_is_refused(make_app):
    client = make_app(CALLBACK_LIFETIME="-60").test_client()
    response = open_link(client, sign_in(client).headers["Location"])
    assert response.status_code == 403
    assert "expired" in response.text
    assert client.get("/profile").status_code == 302


# Sessions.

def copy_of(client):
    """Another browser holding a copy of ``client``'s session cookie."""
    other = client.application.test_client()
    other.set_cookie("session", client.get_cookie("session", domain="127.0.0.1").value, domain="127.0.0.1")
    assert other.get("/profile").status_code == 200
    return other


@pytest.mark.parametrize("ending", ["sign-out", "reset", "set-password"])
def test_copied_session_cookie_ends_with_sign_out_and_password_change(client, ending):
    signed_in(client)
    copied = copy_of(client)
    if ending == "sign-out":
        profile = client.get("/profile")
        assert client.post("/sign-out", data={"csrf_token": csrf_of(profile.text)}).status_code == 302
    elif ending == "reset":
        assert "Password changed" in set_new_password(client, reset_link(client)).text
    else:
        users_of(client.application).set_password("demo", NEW_PASSWORD)
    for browser in (client, copied):
        response = browser.get("/profile")
        assert response.status_code == 302 and response.headers["Location"].startswith("/sign-in")


def test_password_change_elsewhere_ends_the_session_even_with_the_same_counter(client):
    # The session is bound to the hash itself, not only to the counter.
    signed_in(client)
    users = users_of(client.application)
    record = users.load(name="demo")
    with users.engine.begin() as connection:
        connection.execute(userdb.users.update().values(
            hashed_passwd=userdb.hash_password(NEW_PASSWORD, 4), session_counter=record.session_counter))
    assert client.get("/profile").status_code == 302


def test_session_cookie_is_httponly_and_samesite_lax_and_not_secure_on_http(client):
    cookies = client.get("/sign-in").headers.getlist("Set-Cookie")
    assert cookies
    for cookie in cookies:
        flags = [part.strip().lower() for part in cookie.split(";")]
        assert "httponly" in flags and "samesite=lax" in flags and "secure" not in flags


# Headers.

PAGES = [("GET", "/sign-in"), ("GET", "/profile"), ("GET", "/no-such-page"), ("POST", "/sign-in"),
         ("GET", "/callback?token=x"), ("GET", "/mailbox"), ("GET", "/reset/new?token=x"), ("GET", "/reset")]


@pytest.mark.parametrize("method, path", PAGES)
def test_every_page_sends_the_security_headers(client, method, path):
    headers = client.open(path, method=method).headers
    assert headers["Content-Security-Policy"] == (
        "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
        "frame-ancestors 'none'; base-uri 'none'")
    assert headers["X-Frame-Options"] == "DENY"
    assert headers["X-Content-Type-Options"] == "nosniff"
    assert headers["Referrer-Policy"] == "same-origin"
    assert headers["Cache-Control"] == "no-store"
    assert "Strict-Transport-Security" not in headers


def test_pages_have_no_inline_style_or_script(client):
    signed_in(client)
    for path in ["/sign-in", "/profile", "/reset", "/mailbox"]:
        html = client.get(path).text
        assert "<script" not in html and "<style" not in html and " style=" not in html
    with client.get("/static/style.css") as sheet:
        assert sheet.status_code == 200 and sheet.headers["X-Content-Type-Options"] == "nosniff"


def test_https_base_url_turns_on_secure_cookies_and_hsts(make_app):
    client = make_app(BASE_URL="https://sign-in.example.org").test_client()
    response = client.get("/sign-in", base_url="https://sign-in.example.org")
    assert response.headers["Strict-Transport-Security"].startswith("max-age=")
    assert all("secure" in [part.strip().lower() for part in cookie.split(";")]
               for cookie in response.headers.getlist("Set-Cookie"))


# The Host header.

@pytest.mark.parametrize("host", ["evil.example", "evil.example:8000", "127.0.0.1.evil.example", "localhost"])
def test_untrusted_host_is_refused(client, host):
    page = client.get("/sign-in")
    response = client.post("/reset", data={"csrf_token": csrf_of(page.text), "username": "demo"},
                           headers={"Host": host})
    response.close()
    # A plain page that names the address to use (`localhost` for the
    # demo's 127.0.0.1), from the settings and never from the request.
    expected = f"Bad request: this site does not answer to that address. Open {BASE_URL}/ instead.\n"
    for answer in [client.get("/sign-in", headers={"Host": host}), response]:
        assert (answer.status_code, answer.text) == (400, expected)
        assert answer.headers["Content-Type"].startswith("text/plain")
    assert outbox(client.application) == []


@pytest.mark.parametrize("headers", [
    {},
    {"X-Forwarded-Host": "evil.example"},
    {"Host": "sign-in.example.org"},
    {"Host": "sign-in.example.org", "X-Forwarded-Host": "evil.example", "X-Forwarded-Proto": "https"},
])
def test_reset_link_comes_from_the_base_url_whatever_the_request_says(make_app, headers):
    client = make_app(TRUSTED_HOSTS="127.0.0.1,sign-in.example.org").test_client()
    link = reset_link(client, headers=headers)
    assert link.startswith(BASE_URL + "/reset/new?token=")


def test_behind_a_proxy_the_forwarded_address_is_limited(make_app):
    client = make_app(PROXIES="1", LIMIT_PER_ADDRESS="2", LIMIT_PER_USER="100").test_client()
    for number in range(2):
        sign_in(client, username=f"guess{number}", password="x")
    elsewhere = post_form(client, "/sign-in", headers={"X-Forwarded-For": "192.0.2.7"},
                          username="guess", password="x", state="/")
    assert elsewhere.status_code == 403
    for number in range(2):
        post_form(client, "/sign-in", headers={"X-Forwarded-For": "192.0.2.8"},
                  username=f"guess{number}", password="x", state="/")
    assert sign_in(client, username="guess9", password="x").status_code == 429


# Rate limits.

def test_failed_sign_ins_are_limited_by_user_name(make_app):
    client = make_app(LIMIT_PER_USER="3").test_client()
    for _ in range(3):
        assert sign_in(client, password="guess").status_code == 403
    limited = sign_in(client)
    assert limited.status_code == 429 and "Too many attempts" in limited.text and 'name="password"' in limited.text
    # Other names go on.
    assert sign_in(client, username="nobody", password="guess").status_code == 403


def test_failed_sign_ins_are_limited_by_address(make_app):
    client = make_app(LIMIT_PER_ADDRESS="4").test_client()
    for number in range(4):
        assert sign_in(client, username=f"guess{number}", password="guess").status_code == 403
    assert sign_in(client).status_code == 429


def test_successful_sign_ins_are_not_counted(make_app):
    client = make_app(LIMIT_PER_USER="2", LIMIT_PER_ADDRESS="2").test_client()
    for _ in range(4):
        assert sign_in(client).status_code == 302
    assert sign_in(client, password="guess").status_code == 403


def test_reset_requests_are_limited(make_app):
    client = make_app(LIMIT_PER_USER="2").test_client()
    for _ in range(2):
        assert post_form(client, "/reset", username="demo").status_code == 200
    assert post_form(client, "/reset", username="demo").status_code == 429
    assert len(outbox(client.application)) == 2


def test_limit_window_passes(make_app, monkeypatch):
    client = make_app(LIMIT_PER_USER="1", LIMIT_WINDOW="60").test_client()
    now = 1_000_000_020.0
    monkeypatch.setattr(limits.time, "time", lambda: now)
    assert sign_in(client, password="guess").status_code == 403
    assert sign_in(client).status_code == 429
    now += 60
    assert sign_in(client).status_code == 302


# CSRF, methods and sizes.

@pytest.mark.parametrize("path, fields", [
    ("/sign-in", {"username": "demo", "password": PASSWORD, "state": "/profile"}),
    ("/reset", {"username": "demo"}),
    ("/sign-out", {}),
    ("/reset/new", {"password": NEW_PASSWORD, "confirm": NEW_PASSWORD}),
])
def test_posts_without_csrf_token_are_refused(client, path, fields):
    client.get("/sign-in")
    response = client.post(path, data=fields)
    response.close()
    assert response.status_code == 400
    assert "did not come from this site" in response.text
    assert outbox(client.application) == []


@pytest.mark.parametrize("path", ["/sign-in", "/reset", "/reset/new"])
def test_head_runs_no_form_branch(client, path):
    csrf = csrf_of(client.get(path).text if path != "/reset/new" else open_link(client, reset_link(client)).text)
    before = len(outbox(client.application))
    response = client.open(path, method="HEAD", data={"csrf_token": csrf, "username": "demo",
                                                        "password": PASSWORD, "state": "/"})
    response.close()
    assert response.status_code == 200 and response.data == b""
    assert len(outbox(client.application)) == before
    assert "Location" not in response.headers


@pytest.mark.parametrize("path", ["/sign-in", "/reset", "/reset/new"])
def test_large_request_is_refused_with_413(client, path):
    client.get("/sign-in")
    response = client.post(path, data="username=" + "x" * 20_000_000,
                           content_type="application/x-www-form-urlencoded")
    assert response.status_code == 413
    assert "too large" in response.text


# Password reset.

def test_reset_link_sets_a_new_password_once(client):
    link = reset_link(client)
    done = set_new_password(client, link)
    assert "Password changed" in done.text
    assert sign_in(client, password=PASSWORD).status_code == 403
    assert sign_in(client, password=NEW_PASSWORD).status_code == 302
    assert open_link(client, link).status_code == 403


def test_unknown_user_gets_the_same_reset_page(client):
    known = post_form(client, "/reset", username="demo")
    unknown = post_form(client, "/reset", username="nobody")
    assert (unknown.status_code, unknown.text) == (known.status_code, known.text)
    assert [message["to_name"] for message in outbox(client.application)] == ["demo"]


def test_reset_mail_goes_out_after_the_answer(client):
    page = client.get("/reset")
    response = client.post("/reset", data={"csrf_token": csrf_of(page.text), "username": "demo"})
    assert "Check your mailbox" in response.text and outbox(client.application) == []
    response.close()
    assert [message["to_address"] for message in outbox(client.application)] == ["demo@example.org"]


def test_two_submissions_of_one_link_at_once_change_the_password_once(client):
    link = reset_link(client)
    app = client.application
    browsers = [app.test_client(), app.test_client()]
    forms = [open_link(browser, link) for browser in browsers]
    auth = services_of(app).auth
    parse = auth.parse_password_reset_token
    # Both submissions get past the token's check before either stores.
    both_parsed = threading.Barrier(2, timeout=10)

    def parse_then_wait(payload):
        record = parse(payload)
        both_parsed.wait()
        return record

    auth.parse_password_reset_token = staticmethod(parse_then_wait)
    answers = [None, None]

    def submit(number):
        password = f"new passphrase {number}"
        answers[number] = browsers[number].post("/reset/new", data={
            "csrf_token": csrf_of(forms[number].text),
            "password": password, "confirm": password})

    threads = [threading.Thread(target=submit, args=(number,)) for number in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    del auth.parse_password_reset_token
    statuses = sorted(answer.status_code for answer in answers)
    assert statuses == [200, 403]
    winner = next(number for number in range(2) if answers[number].status_code == 200)
    assert sign_in(client, password=f"new passphrase {winner}").status_code == 302
    assert sign_in(client, password=f"new passphrase {1 - winner}").status_code == 403


def test_password_is_replaced_only_over_the_expected_hash(app):
    users = users_of(app)
    old = users.load(name="demo").hashed_passwd
    assert users.replace_password("demo", old, "first new one")
    assert not users.replace_password("demo", old, "second new one")
    assert users.validate_htpasswd("first new one", users.load(name="demo").hashed_passwd)


def test_no_token_in_the_app_log(client, caplog):
    with caplog.at_level("INFO", logger="sign_in_app"):
        link = reset_link(client)
        set_new_password(client, link)
        signed_in(client, password=NEW_PASSWORD)
    token = link.split("token=", 1)[1]
    assert "reset link for 'demo' sent" in caplog.text and "token=[masked]" in caplog.text
    assert token not in caplog.text and "eyJ" not in caplog.text


# Users, secrets and settings.

def test_user_class_fulfils_the_module_contract(app):
    users = users_of(app)
    assert users.load(name="nobody") is None and users.load(name=42) is None
    record = users.load(name="demo")
    assert record.name == "demo" and users.validate_htpasswd(PASSWORD, record.hashed_passwd)
    assert not users.validate_htpasswd("wrong", record.hashed_passwd)
    assert not users.validate_htpasswd("x" * 73, record.hashed_passwd)
    assert record.get_display_data() == {"name": "demo", "display_name": "Demo User", "email": "demo@example.org",
                                         "hashed_passwd": record.hashed_passwd,
                                         "_unknown": {"team": "sign-in demo"}}
    auth = services_of(app).auth
    profile, info = auth.refresh("demo", {"scope": "x"})
    assert profile == {"name": "demo", "display_name": "Demo User", "email": "demo@example.org",
                       "team": "sign-in demo"} and info == {"scope": "x"}
    with pytest.raises(ValueError):
        users.validate_htpasswd("x", "plain text")


def test_users_from_an_htpasswd_file(make_app, tmp_path):
    hashed = bcrypt.hashpw(b"carol's password", bcrypt.gensalt(rounds=4)).decode()
    path = tmp_path / "users.htpasswd"
    path.write_text(f"# users\ncarol:{hashed.replace('$2b$', '$2y$')}\n\n")
    client = make_app(HTPASSWD=str(path)).test_client()
    assert sign_in(client, username="carol", password="carol's password").status_code == 302
    assert sign_in(client, username="demo", password=PASSWORD).status_code == 403


def test_demo_user_gets_a_fresh_password_at_every_start(make_app):
    app = make_app()
    users = users_of(app)
    settings = services_of(app).settings
    settings.demo_password = None
    first, _ = setup_users(settings, users)
    second, _ = setup_users(settings, users)
    assert first != second and len(second) >= 12
    assert users.validate_htpasswd(second, users.load(name="demo").hashed_passwd)


def test_secrets_are_made_once_into_the_instance_folder_and_shared(make_app, tmp_path):
    notes: list[str] = []
    one = make_app(warn=notes.append)
    two = make_app(warn=notes.append)
    path = tmp_path / "instance" / "secrets.json"
    assert notes == [f"made new secrets into {path}"]
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert one.secret_key == two.secret_key and len(one.secret_key) >= 32
    keys = [services_of(app).auth.key for app in (one, two)]
    assert keys[0] == keys[1] and len(keys[0]) >= 64
    # A session made by one process is good in the other.
    client = one.test_client()
    signed_in(client)
    other = two.test_client()
    other.set_cookie("session", client.get_cookie("session", domain="127.0.0.1").value, domain="127.0.0.1")
    assert other.get("/profile").status_code == 200


def test_secrets_from_settings_win(make_app, tmp_path):
    app = make_app(SECRET="s" * 32, KEY="k" * 64)
    assert app.secret_key == "s" * 32 and services_of(app).auth.key == "k" * 64
    assert not (tmp_path / "instance" / "secrets.json").exists()


def test_short_key_is_warned_about(make_app):
    notes: list[str] = []
    make_app(warn=notes.append, SECRET="s" * 32, KEY="short")
    assert notes == ["warning: AUTHENTICATOR_DEMO_KEY is shorter than 64 bytes"]


@pytest.mark.parametrize("name, value", [("BASE_URL", "ftp://x"), ("BASE_URL", "http://x/app"), ("PORT", "eighty")])
def test_bad_settings_are_named(name, value):
    with pytest.raises(ValueError, match=f"AUTHENTICATOR_DEMO_{name}"):
        Settings.read({f"AUTHENTICATOR_DEMO_{name}": value})


def test_users_are_added_and_changed_from_the_command_line(app):
    runner = app.test_cli_runner()
    added = runner.invoke(args=["add-user", "alice", "--email", "alice@example.org"],
                          input="alice's password\nalice's password\n")
    assert added.exit_code == 0, added.output
    users = users_of(app)
    record = users.load(name="alice")
    assert record.email == "alice@example.org" and users.validate_htpasswd("alice's password", record.hashed_passwd)
    changed = runner.invoke(args=["set-password", "alice"], input="another one\nanother one\n")
    assert changed.exit_code == 0, changed.output
    assert users.validate_htpasswd("another one", users.load(name="alice").hashed_passwd)


JWT = "eyJhbGciOiJIUzUxMiJ9.eyJpZCI6ImRlbW8ifQ.c2lnbmF0dXJl"


@pytest.mark.parametrize("message, args", [
    ("GET /callback?token=%s HTTP/1.1", (JWT,)),
    ("%(r)s", ({"r": f"GET /reset/new?token={JWT}&x=1 HTTP/1.1"},)),
    ("Error handling request /reset/new?token=abc.def", ()),
    ("a token on its own: %s", (JWT,)),
])
def test_log_mask_hides_every_token(message, args):
    import logging

    from sign_in_app.log_masking import mask_logger

    logger = logging.getLogger("test-log-mask")
    records = []
    handler = logging.Handler()
    handler.emit = records.append
    logger.addHandler(handler)
    mask_logger(logger)
    try:
        raise RuntimeError(f"while handling token={JWT}")
    except RuntimeError:
        logger.error(message, *args, exc_info=True)
    finally:
        logger.removeHandler(handler)
    text = logging.Formatter().format(records[0])
    assert JWT not in text and "abc.def" not in text
    assert "RuntimeError: while handling token=[masked]" in text
