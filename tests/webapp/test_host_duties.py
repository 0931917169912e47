"""What the sign-in web application does as a host, through Flask's test
client: where it lets a browser go, which headers and cookies it sends, and
what it refuses."""

from __future__ import annotations

import re

import bcrypt
import pytest

from sign_in_app import create_app, local_path

PASSWORD = "demo-password-for-tests"
SETTINGS = {
    "AUTHENTICATOR_DEMO_PASSWORD": PASSWORD,
    "AUTHENTICATOR_DEMO_SECRET": "s" * 32,
    "AUTHENTICATOR_DEMO_KEY": "k" * 64,
    "AUTHENTICATOR_DEMO_BCRYPT_ROUNDS": "4",
}


def make_app(warn=None, **settings):
    return create_app({**SETTINGS, **settings}, warn=warn)


def csrf_of(html: str) -> str:
    """The CSRF token of the first form in a page."""
    match = re.search(r'name="csrf_token"[^>]*value="([^"]+)"', html)
    assert match, "page has no CSRF token"
    return match.group(1)


@pytest.fixture
def client():
    return make_app().test_client()


def post_form(client, path, **fields):
    """Posts a form the way a browser would: its page first, for the CSRF token."""
    page = client.get(path)
    return client.post(path, data={"csrf_token": csrf_of(page.text), **fields})


def sign_in(client, username="demo", password=PASSWORD, state="/profile"):
    return post_form(client, "/sign-in", username=username, password=password, state=state)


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
    callback = sign_in(client, state=state)
    assert callback.status_code == 302
    landing = client.get(callback.headers["Location"])
    assert landing.status_code == 302
    assert landing.headers["Location"] == "/profile"


def test_next_parameter_goes_into_the_form_only_when_local(client):
    assert 'value="/profile?tab=1"' in client.get("/sign-in?next=/profile%3Ftab%3D1").text
    page = client.get("/sign-in?next=//evil.example").text
    assert "evil.example" not in page and 'value="/profile"' in page


def test_sign_in_goes_to_state_and_profile_shows_no_hash(client):
    callback = sign_in(client, state="/profile?tab=team")
    assert callback.headers["Location"].startswith("/callback?token=")
    landing = client.get(callback.headers["Location"])
    assert landing.headers["Location"] == "/profile?tab=team"
    profile = client.get("/profile")
    assert profile.status_code == 200
    assert "Demo User" in profile.text and "demo@example.org" in profile.text
    with client.session_transaction() as session:
        assert session["user_id"] == "demo" and session["token_info"] == {"scope": "profile"}
    record = client.application.extensions["sign_in_demo"].users.load(name="demo")
    assert "hashed_passwd" not in profile.text
    assert record.hashed_passwd[7:] not in profile.text


@pytest.mark.parametrize(
    "username, password", [("demo", "wrong password"), ("nobody", PASSWORD)], ids=["wrong-password", "unknown-user"]
)
def test_wrong_credentials_are_refused(client, username, password):
    response = sign_in(client, username=username, password=password)
    assert response.status_code == 403
    assert "Wrong user name or password." in response.text
    assert client.get("/profile").headers["Location"].startswith("/sign-in")


def test_callback_link_opened_in_another_browser_is_refused(client):
    link = sign_in(client).headers["Location"]
    other = client.application.test_client()
    assert other.get(link).status_code == 403
    assert client.get(link).status_code == 302


def test_expired_callback_link_is_refused():
    client = make_app(AUTHENTICATOR_DEMO_CALLBACK_LIFETIME="-60").test_client()
    response = client.get(sign_in(client).headers["Location"])
    assert response.status_code == 403
    assert "expired" in response.text
    assert client.get("/profile").status_code == 302


@pytest.mark.parametrize(
    "method, path",
    [("GET", "/sign-in"), ("GET", "/profile"), ("GET", "/no-such-page"), ("POST", "/sign-in"),
     ("GET", "/callback?token=x"), ("GET", "/mailbox")],
)
def test_every_response_sends_no_referrer(client, method, path):
    response = client.open(path, method=method)
    assert response.headers["Referrer-Policy"] == "no-referrer"


def test_session_cookie_is_httponly_and_samesite_lax(client):
    cookies = client.get("/sign-in").headers.getlist("Set-Cookie")
    assert cookies
    for cookie in cookies:
        flags = [part.strip().lower() for part in cookie.split(";")]
        assert "httponly" in flags and "samesite=lax" in flags


@pytest.mark.parametrize("path, fields", [
    ("/sign-in", {"username": "demo", "password": PASSWORD, "state": "/profile"}),
    ("/reset", {"username": "demo"}),
    ("/sign-out", {}),
])
def test_posts_without_csrf_token_are_refused(client, path, fields):
    client.get("/sign-in")
    response = client.post(path, data=fields)
    assert response.status_code == 400
    assert "did not come from this site" in response.text
    assert not client.application.extensions["sign_in_demo"].mailbox


def reset_link(client, name="demo"):
    post_form(client, "/reset", username=name)
    return client.application.extensions["sign_in_demo"].mailbox[0]["link"]


def test_reset_link_sets_a_new_password_once(client):
    link = reset_link(client)
    form = client.get(link)
    assert form.status_code == 200
    token = link.split("token=", 1)[1]
    done = client.post("/reset/new", data={"csrf_token": csrf_of(form.text), "token": token,
                                           "password": "a new passphrase", "confirm": "a new passphrase"})
    assert "Password changed" in done.text
    assert sign_in(client, password=PASSWORD).status_code == 403
    assert sign_in(client, password="a new passphrase").status_code == 302
    assert client.get(link).status_code == 403
    again = client.post("/reset/new", data={"csrf_token": csrf_of(form.text), "token": token,
                                            "password": "third passphrase", "confirm": "third passphrase"})
    assert again.status_code == 403


def test_unknown_user_gets_the_same_reset_page(client):
    known = post_form(client, "/reset", username="demo")
    unknown = post_form(client, "/reset", username="nobody")
    assert (unknown.status_code, unknown.text) == (known.status_code, known.text)
    assert [message["to"] for message in client.application.extensions["sign_in_demo"].mailbox] == ["demo"]


def test_reset_is_logged(client, caplog):
    with caplog.at_level("INFO", logger="sign_in_app"):
        link = reset_link(client)
    assert link in caplog.text


def test_users_from_an_htpasswd_file(tmp_path):
    hashed = bcrypt.hashpw(b"carol's password", bcrypt.gensalt(rounds=4)).decode()
    path = tmp_path / "users.htpasswd"
    path.write_text(f"# users\ncarol:{hashed}\n")
    client = make_app(AUTHENTICATOR_DEMO_HTPASSWD=str(path)).test_client()
    assert sign_in(client, username="carol", password="carol's password").status_code == 302
    assert sign_in(client, username="demo", password=PASSWORD).status_code == 403


def test_secrets_come_from_settings_or_are_random_with_a_warning():
    warnings: list[str] = []
    one = create_app({"AUTHENTICATOR_DEMO_BCRYPT_ROUNDS": "4"}, warn=warnings.append)
    two = create_app({"AUTHENTICATOR_DEMO_BCRYPT_ROUNDS": "4"}, warn=warnings.append)
    assert sum("AUTHENTICATOR_DEMO_SECRET" in w for w in warnings) == 2
    assert sum("AUTHENTICATOR_DEMO_KEY" in w for w in warnings) == 2
    assert one.secret_key != two.secret_key
    first, second = (app.extensions["sign_in_demo"] for app in (one, two))
    assert first.auth.key != second.auth.key and len(first.auth.key) >= 64
    assert first.demo_password and first.demo_password != second.demo_password

    warnings.clear()
    configured = make_app(warn=warnings.append)
    assert warnings == []
    assert configured.secret_key == "s" * 32 and configured.extensions["sign_in_demo"].auth.key == "k" * 64
    assert configured.extensions["sign_in_demo"].demo_password == PASSWORD
