"""The limits on password guessing and reset mail against what an attacker
can bring, through Flask's test client on SQLite and on PostgreSQL: the
user's own address (device cookies), an IPv6 network, requests at once,
and many addresses mailing one user."""

from __future__ import annotations

import threading

import pytest
from itsdangerous import URLSafeTimedSerializer

from conftest import PASSWORD, count_bcrypt_checks
from sign_in_app import devices, limits
from sign_in_app.services import services_of
from test_host_duties import csrf_of, outbox, post_form, sign_in
from test_production import from_address

SHARED = "10.0.0.1"


def device_cookie(client) -> str:
    cookie = client.get_cookie(devices.COOKIE_NAME, domain="127.0.0.1")
    assert cookie is not None, "no device cookie"
    return cookie.value


def with_device_cookie(client, value: str):
    client.set_cookie(devices.COOKIE_NAME, value, domain="127.0.0.1")
    return client


# The user behind the attacker's address.

@pytest.fixture
def under_attack(make_app):
    """An application whose user signed in from SHARED, in two browsers,
    before an attacker there filled the name's limit and the address's:
    the browsers, and the application."""
    app = make_app(LIMIT_PER_USER="3", LIMIT_PER_ADDRESS="5", LIMIT_PER_DEVICE="2")
    browsers = [from_address(app.test_client(), SHARED) for _ in range(2)]
    for browser in browsers:
        assert sign_in(browser).status_code == 302
    attacker = from_address(app.test_client(), SHARED)
    answers = [sign_in(attacker, password=f"guess {number}").status_code for number in range(3)]
    answers += [sign_in(attacker, username=f"other{number}", password="guess").status_code for number in range(2)]
    assert answers == [403] * 5
    assert sign_in(attacker).status_code == 429
    return browsers, app


def test_a_browser_that_signed_in_before_gets_past_a_guesser_on_its_address(under_attack):
    (user, _), app = under_attack
    for _ in range(3):
        assert sign_in(user).status_code == 302
    # Without the cookie, the same address is refused, the right password too.
    assert sign_in(from_address(app.test_client(), SHARED)).status_code == 429
    # The cookie names the user it signed in as: no other name gets past.
    assert sign_in(user, username="other0", password="guess").status_code == 429


def test_failures_with_a_device_cookie_lock_out_the_cookie_not_the_user(under_attack):
    (laptop, phone), app = under_attack
    stolen = with_device_cookie(from_address(app.test_client(), SHARED), device_cookie(laptop))
    assert [sign_in(stolen, password=f"guess {n}").status_code for n in range(4)] == [403, 403, 429, 429]
    # That cookie is used up, in every browser that holds it, the right
    # password included ...
    assert sign_in(stolen).status_code == 429
    assert sign_in(laptop).status_code == 429
    # ... but the user's other browser, and a fresh address, still get in.
    assert sign_in(phone).status_code == 302
    assert sign_in(from_address(app.test_client(), "192.0.2.1")).status_code == 302


@pytest.mark.parametrize("forge", [
    lambda real: real[:-2] + ("AA" if not real.endswith("AA") else "BB"),
    lambda real: URLSafeTimedSerializer("another key", salt=devices.SALT).dumps({"user": "demo", "nonce": "x"}),
    lambda real: URLSafeTimedSerializer("another key").dumps({"user": "demo", "nonce": "x"}),
], ids=["altered", "another-key", "another-key-no-salt"])
def test_a_forged_device_cookie_gets_past_nothing(under_attack, forge):
    (user, _), app = under_attack
    forged = with_device_cookie(from_address(app.test_client(), SHARED), forge(device_cookie(user)))
    assert sign_in(forged).status_code == 429


def test_a_device_cookie_comes_with_a_right_password_and_is_hidden_from_scripts(client):
    answer = sign_in(client)
    (cookie,) = [value for value in answer.headers.getlist("Set-Cookie") if value.startswith(devices.COOKIE_NAME)]
    assert "HttpOnly" in cookie and "SameSite=Lax" in cookie and "Expires=" in cookie
    # A wrong password gets none.
    assert not any(value.startswith(devices.COOKIE_NAME)
                   for value in sign_in(client, password="guess").headers.getlist("Set-Cookie"))


# Addresses: an IPv6 network is one holder's.

@pytest.mark.parametrize("attacker", [
    [f"2001:db8::{number:x}" for number in range(1, 13)],
    [f"2001:db8:0:0:{number:x}::1" for number in range(1, 13)],
    ["2001:db8::1", "2001:0DB8:0000:0000:0000:0000:0000:0002", "2001:db8::ffff:ffff:ffff:ffff", "2001:db8::3%eth0"],
    ["::ffff:192.0.2.1", "::ffff:c000:201", "0:0:0:0:0:ffff:192.0.2.1", "192.0.2.1"],
], ids=["one-64", "interface-ids", "spellings", "ipv4-mapped"])
def test_addresses_of_one_network_count_as_one(make_app, attacker):
    app = make_app(LIMIT_PER_USER="3")
    answers = [sign_in(from_address(app.test_client(), address), password="guess").status_code
               for address in attacker]
    assert answers == [403] * 3 + [429] * (len(attacker) - 3)
    # The next /64, and IPv4, are others'.
    for address in ["2001:db8:0:1::1", "192.0.2.2"]:
        assert sign_in(from_address(app.test_client(), address)).status_code == 302


# Requests at once.

@pytest.fixture
def slow_checks(monkeypatch):
    """Counts the bcrypt checks, which last long enough for requests sent
    at once to be checking at the same time."""
    return count_bcrypt_checks(monkeypatch, delay=0.2)


def at_once(app, count: int, fields) -> list[int]:
    """Posts ``count`` sign-in forms at the same moment, each from a browser
    of its own (``fields(number)``: the form's fields); their statuses."""
    forms = []
    for number in range(count):
        client = app.test_client()
        forms.append((client, csrf_of(client.get("/sign-in").text)))
    ready = threading.Barrier(count, timeout=30)
    statuses: dict[int, int] = {}

    def post(number: int) -> None:
        client, csrf = forms[number]
        ready.wait()
        answer = client.post("/sign-in", data={"csrf_token": csrf, "state": "/", **fields(number)})
        statuses[number] = answer.status_code

    threads = [threading.Thread(target=post, args=(number,)) for number in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert len(statuses) == count, "a request did not end"
    return sorted(statuses.values())


@pytest.mark.parametrize("settings, fields, limit", [
    ({"LIMIT_PER_USER": "3"}, lambda number: {"username": "demo", "password": f"guess {number}"}, 3),
    ({"LIMIT_PER_ADDRESS": "4", "LIMIT_PER_USER": "100"},
     lambda number: {"username": f"someone{number}", "password": "guess"}, 4),
], ids=["per-name", "per-address"])
def test_requests_at_once_check_no_more_passwords_than_the_limit(make_app, slow_checks, settings, fields, limit):
    app = make_app(**settings)
    assert at_once(app, 20, fields) == [403] * limit + [429] * (20 - limit)
    assert len(slow_checks) == limit


def test_right_passwords_at_once_wait_for_the_places_and_free_them(make_app, slow_checks):
    app = make_app(LIMIT_PER_USER="2", LIMIT_PER_ADDRESS="2")
    assert at_once(app, 6, lambda number: {"username": "demo", "password": PASSWORD}) == [302] * 6
    assert sign_in(app.test_client(), password="guess").status_code == 403


def test_a_check_that_never_ended_frees_its_place(make_app, monkeypatch):
    app = make_app(LIMIT_PER_ADDRESS="1", LIMIT_PER_USER="100")
    now = 1_800_000_000 // 900 * 900 + 10.0
    monkeypatch.setattr(limits.time, "time", lambda: now)
    monkeypatch.setattr(limits, "MAX_WAIT", 0)
    # A worker killed during its check never ends its attempt.
    assert services_of(app).limits.sign_in("someone", "127.0.0.1") is not None
    client = app.test_client()
    assert sign_in(client, password="guess").status_code == 429
    now += limits.ATTEMPT_EXPIRY + 1
    assert sign_in(client, password="guess").status_code == 403


# Reset mail to one name.

@pytest.mark.parametrize("settings, mails", [({}, 3), ({"LIMIT_MAIL_PER_USER": "1"}, 1)], ids=["default", "set"])
def test_reset_mail_to_one_name_is_limited_from_all_addresses_together(make_app, settings, mails):
    app = make_app(**settings)
    user = from_address(app.test_client(), SHARED)
    assert sign_in(user).status_code == 302
    statuses = [post_form(from_address(app.test_client(), f"10.0.{number}.1"), "/reset", username="demo").status_code
                for number in range(20)]
    assert statuses == [200] * mails + [429] * (20 - mails)
    assert len(outbox(app)) == mails
    # Other names are served as before, and the user's own browser still
    # gets a mail.
    assert post_form(from_address(app.test_client(), "10.1.0.1"), "/reset", username="nobody").status_code == 200
    assert post_form(user, "/reset", username="demo").status_code == 200
    assert len(outbox(app)) == mails + 1
