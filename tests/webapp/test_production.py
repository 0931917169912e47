"""What the sign-in web application does where it is deployed, through
Flask's test client on SQLite and on PostgreSQL: forms over HTTPS, the
limits on password guessing against lockout, the demo mailbox, and hostile
input (control characters, chunked bodies, encoded tokens)."""

from __future__ import annotations

import io
import os
import re
import stat
import threading
import urllib.parse

import pytest
import sqlalchemy as sa

from conftest import NEW_PASSWORD, PASSWORD, count_bcrypt_checks, users_of
from proxy_deployment import readme_production
from sign_in_app.log_masking import mask_tokens
from test_host_duties import csrf_of, open_link, outbox, post_form, set_new_password, sign_in

HTTPS_URL = "https://sign-in.example.org"
# examples/webapp/README.md's "Running in production", as written there, but
# for the database, the secrets and the instance folder, which are the
# test's own. The test's
# applications have the demo mailbox on unless told otherwise; here it is
# off unless the block turns it on.
PRODUCTION = {"MAILBOX": "", **{
    name.removeprefix("AUTHENTICATOR_DEMO_"): value for name, value in readme_production().settings.items()
    if name.removeprefix("AUTHENTICATOR_DEMO_") not in {"DATABASE_URL", "SECRET", "KEY", "INSTANCE"}}}


def from_address(client, address: str):
    """``client`` as seen from another client address."""
    client.environ_base["REMOTE_ADDR"] = address
    return client


# Forms over HTTPS.

def referer_for(page_url: str, policy: str) -> dict[str, str]:
    """The Referer a browser sends with a same-origin form post from
    ``page_url`` under the page's Referrer-Policy."""
    if policy in ("same-origin", "strict-origin-when-cross-origin", "origin-when-cross-origin",
                  "no-referrer-when-downgrade", "unsafe-url"):
        return {"Referer": page_url}
    if policy in ("origin", "strict-origin"):
        return {"Referer": re.match(r"https?://[^/]+/", page_url)[0]}
    return {}


def browser_post(client, path: str, link: str | None = None, **fields):
    """Posts a form from its page as a browser does over HTTPS: with the
    Referer that the page's Referrer-Policy lets through. The page is
    ``path``'s, or the one a link opens."""
    form = open_link(client, link, base_url=HTTPS_URL) if link else client.get(path, base_url=HTTPS_URL)
    assert form.status_code == 200
    headers = referer_for(form.request.url, form.headers.get("Referrer-Policy", ""))
    response = client.post(path, base_url=HTTPS_URL, headers=headers,
                           data={"csrf_token": csrf_of(form.text), **fields})
    response.close()
    return response


def test_every_form_posts_over_https(make_app):
    client = make_app(BASE_URL=HTTPS_URL, TRUSTED_HOSTS="sign-in.example.org").test_client()
    signed = browser_post(client, "/sign-in", username="demo", password=PASSWORD, state="/profile")
    assert signed.status_code == 302 and signed.headers["Location"].startswith("/callback?token=")
    assert open_link(client, signed.headers["Location"], base_url=HTTPS_URL).headers["Location"] == "/profile"
    assert browser_post(client, "/reset", username="demo").status_code == 200
    changed = browser_post(client, "/reset/new", link=outbox(client.application)[0]["link"],
                           password=NEW_PASSWORD, confirm=NEW_PASSWORD)
    assert changed.status_code == 200 and "Password changed" in changed.text


@pytest.mark.parametrize("headers", [{}, {"Referer": "https://evil.example/sign-in"},
                                     {"Referer": "http://sign-in.example.org/sign-in"}],
                         ids=["no-referer", "other-site", "plain-http"])
def test_https_forms_still_refuse_a_post_from_elsewhere(make_app, headers):
    client = make_app(BASE_URL=HTTPS_URL, TRUSTED_HOSTS="sign-in.example.org").test_client()
    form = client.get("/reset", base_url=HTTPS_URL)
    response = client.post("/reset", base_url=HTTPS_URL, headers=headers,
                           data={"csrf_token": csrf_of(form.text), "username": "demo"})
    response.close()
    assert response.status_code == 400 and "did not come from this site" in response.text
    assert outbox(client.application) == []


# Guessing, and lockout.

@pytest.fixture
def bcrypt_checks(monkeypatch):
    """Counts the bcrypt checks that run."""
    return count_bcrypt_checks(monkeypatch)


@pytest.mark.parametrize("addresses, per_round", [(1, 6), (50, 1)])
def test_guessing_at_a_name_never_keeps_its_user_out(make_app, bcrypt_checks, addresses, per_round):
    app = make_app(LIMIT_PER_USER="3", LIMIT_PER_ADDRESS="30")
    attacker = app.test_client()
    answers = []
    for round in range(3):
        for number in range(addresses):
            from_address(attacker, f"10.0.{number // 250}.{number % 250 + 1}")
            answers += [sign_in(attacker, password=f"guess {round}").status_code for _ in range(per_round)]
        # The user, from an address of their own, signs in every time.
        user = from_address(app.test_client(), f"192.0.2.{round + 1}")
        assert sign_in(user).status_code == 302
    # The name's 3 failures, or one guess for each address that had not
    # failed yet: every further guess is refused before any bcrypt check.
    guesses = max(3, addresses)
    assert answers == [403] * guesses + [429] * (len(answers) - guesses)
    assert len(bcrypt_checks) == guesses + 3


def test_a_refused_answer_counts_against_no_other_limit(make_app):
    app = make_app(LIMIT_PER_USER="3", LIMIT_PER_ADDRESS="2")
    attacker = from_address(app.test_client(), "10.0.0.1")
    for number in range(2):
        assert sign_in(attacker, username=f"someone{number}", password="x").status_code == 403
    # Over its own limit: these name the user, and are refused for the address.
    for _ in range(20):
        assert sign_in(attacker, password="x").status_code == 429
    other = from_address(app.test_client(), "10.0.0.2")
    assert [sign_in(other, password="x").status_code for _ in range(4)] == [403, 403, 429, 429]
    later = from_address(app.test_client(), "10.0.0.3")
    assert [sign_in(later, password="x").status_code for _ in range(3)] == [403, 429, 429]


def test_many_users_behind_one_address_sign_in_at_once(make_app):
    app = make_app(LIMIT_PER_USER="1", LIMIT_PER_ADDRESS="2")
    users = users_of(app)
    # A bcrypt cost at which the sign-ins overlap.
    hashed = userdb_hash(PASSWORD, 8)
    names = [f"user{number}" for number in range(12)]
    for name in names:
        users.put_hash(name, hashed)
    ready = threading.Barrier(len(names), timeout=30)
    statuses = {}

    def sign_in_as(name):
        client = app.test_client()
        form = client.get("/sign-in")
        ready.wait()
        statuses[name] = client.post("/sign-in", data={
            "csrf_token": csrf_of(form.text), "username": name, "password": PASSWORD, "state": "/"}).status_code

    threads = [threading.Thread(target=sign_in_as, args=(name,)) for name in names]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(statuses.values()) == [302] * len(names)


def userdb_hash(password: str, rounds: int) -> str:
    from sign_in_app.store import hash_password

    return hash_password(password, rounds)


def test_reset_requests_cannot_be_used_up_by_someone_else(make_app):
    app = make_app(LIMIT_PER_USER="2")
    attacker = from_address(app.test_client(), "10.0.0.1")
    assert [post_form(attacker, "/reset", username="demo").status_code for _ in range(4)] == [200, 200, 429, 429]
    user = from_address(app.test_client(), "192.0.2.1")
    assert post_form(user, "/reset", username="demo").status_code == 200
    assert len(outbox(app)) == 3


def test_a_successful_reset_clears_the_counts_of_the_name(make_app):
    app = make_app(LIMIT_PER_USER="2")
    user = from_address(app.test_client(), "192.0.2.1")
    for _ in range(2):
        assert sign_in(user, password="forgotten").status_code == 403
        assert post_form(user, "/reset", username="demo").status_code == 200
    assert sign_in(user, password="forgotten").status_code == 429
    link = outbox(app)[0]["link"]
    assert "Password changed" in set_new_password(user, link).text
    # Both counts start again, for every address.
    assert sign_in(user, password=NEW_PASSWORD).status_code == 302
    assert post_form(user, "/reset", username="demo").status_code == 200


# The demo mailbox.

@pytest.mark.parametrize("settings, headers, address", [
    (PRODUCTION, {"X-Forwarded-For": "127.0.0.1", "Host": urllib.parse.urlsplit(PRODUCTION["BASE_URL"]).netloc},
     "127.0.0.1"),
    ({"MAILBOX": ""}, {}, "127.0.0.1"),
    ({"MAILBOX": "1"}, {}, "192.0.2.1"),
    ({"MAILBOX": "1", "PROXIES": "1"}, {"X-Forwarded-For": "192.0.2.1"}, "127.0.0.1"),
    ({"MAILBOX": "1"}, {"X-Forwarded-For": "192.0.2.1"}, "127.0.0.1"),
    ({"MAILBOX": "1", "PROXIES": "1"}, {"X-Forwarded-For": "127.0.0.1"}, "192.0.2.1"),
], ids=["production", "not-asked-for", "from-elsewhere", "from-elsewhere-through-a-proxy",
        "through-a-proxy-it-does-not-believe", "around-the-proxy-naming-the-loopback-address"])
def test_mailbox_is_not_there(make_app, settings, headers, address):
    client = from_address(make_app(**settings).test_client(), address)
    answer = client.get("/mailbox", headers=headers, base_url=settings.get("BASE_URL", "http://127.0.0.1:8000"))
    assert answer.status_code == 404 and "There is no such page." in answer.text


def test_mailbox_shows_links_only_when_asked_for_and_from_loopback(make_app):
    with_mailbox = make_app(MAILBOX="1").test_client()
    post_form(with_mailbox, "/reset", username="demo")
    assert "/reset/new?token=" in with_mailbox.get("/mailbox").text
    without = make_app(MAILBOX="").test_client()
    sent = post_form(without, "/reset", username="demo")
    assert "demo mailbox" not in sent.text and "/mailbox" not in sent.text


# Forwarded headers, and whose are believed.

FORWARDED = {"X-Forwarded-For": "198.51.100.7", "X-Forwarded-Proto": "https",
             "X-Forwarded-Host": "sign-in.example.org"}


@pytest.mark.parametrize("peer, worker_says, believed", [
    # Served by anything but gunicorn's worker: the loopback address is the proxy's.
    ("127.0.0.1", None, True),
    ("192.0.2.50", None, False),
    # The worker's word, by gunicorn's forwarded_allow_ips: a Unix socket's
    # peer, which has no address, an address it lists, one it does not.
    ("", True, True),
    ("10.0.0.5", True, True),
    ("127.0.0.1", False, False),
])
def test_forwarded_headers_are_believed_from_the_proxy_alone(make_app, peer, worker_says, believed):
    from flask import request

    from sign_in_app.forwarding import PEER_IS_PROXY

    app = make_app(PROXIES="1", TRUSTED_HOSTS="127.0.0.1,sign-in.example.org")
    app.add_url_rule("/seen", "seen", lambda: {
        "client": request.remote_addr, "url": request.host_url,
        "forwarded": sorted(name for name in request.headers.keys() if "Forwarded" in name)})
    client = from_address(app.test_client(), peer)
    if worker_says is not None:
        client.environ_base[PEER_IS_PROXY] = worker_says
    seen = client.get("/seen", headers=FORWARDED).json
    if believed:
        assert (seen["client"], seen["url"]) == ("198.51.100.7", "https://sign-in.example.org/")
    else:
        assert seen == {"client": peer, "url": "http://127.0.0.1:8000/", "forwarded": []}


@pytest.mark.parametrize("peer, allowed, is_proxy", [
    ("", [], True),
    ("10.0.0.5", ["10.0.0.5"], True),
    ("10.0.0.7", ["10.0.0.5"], False),
    ("10.0.0.7", ["10.0.0.0/24"], True),
    ("2001:db8::1", ["*"], True),
    ("127.0.0.1", [], False),
])
def test_the_proxy_is_found_by_gunicorns_forwarded_allow_ips(peer, allowed, is_proxy):
    from sign_in_app.forwarding import peer_is_proxy

    assert peer_is_proxy(peer, allowed) == is_proxy


# Reset requests for known and unknown names.

def test_known_and_unknown_reset_requests_do_the_same_work_before_the_answer(client):
    engine = users_of(client.application).engine
    statements: list[str] = []

    def record(connection, cursor, statement, parameters, context, executemany):
        statements.append(f"{statement} {parameters}")

    seen = {}
    for name in ["demo", "nobody"]:
        form = client.get("/reset")
        sa.event.listen(engine, "before_cursor_execute", record)
        try:
            response = client.post("/reset", data={"csrf_token": csrf_of(form.text), "username": name})
        finally:
            sa.event.remove(engine, "before_cursor_execute", record)
        # The clock's readings (whole or fractional seconds since the epoch)
        # may differ by a second between the two requests.
        seen[name] = [re.sub(r"\b\d{10}(\.\d+)?\b", "TIME", statement.replace(name, "NAME"))
                      for statement in statements]
        statements.clear()
        # The mail goes out once the answer is closed.
        response.close()
    assert seen["demo"] == seen["nobody"]
    assert [message["to_name"] for message in outbox(client.application)] == ["demo"]


# Hostile input.

@pytest.mark.parametrize("control", ["\x00", "\x1b", "\x7f"], ids=["NUL", "ESC", "DEL"])
@pytest.mark.parametrize("path, fields", [
    ("/sign-in", {"username": "demo{}", "password": PASSWORD, "state": "/profile"}),
    ("/sign-in", {"username": "demo", "password": "pass{}word", "state": "/profile"}),
    ("/sign-in", {"username": "demo", "password": PASSWORD, "state": "/profile{}"}),
    ("/reset", {"username": "{}demo"}),
    ("/reset/new", {"token": "x{}", "password": NEW_PASSWORD, "confirm": NEW_PASSWORD}),
], ids=["sign-in-name", "sign-in-password", "sign-in-state", "reset-name", "new-password-token"])
def test_control_characters_in_a_field_are_refused(client, path, fields, control):
    csrf = csrf_of(client.get("/sign-in").text)
    response = client.post(path, data={"csrf_token": csrf, **{k: v.format(control) for k, v in fields.items()}})
    response.close()
    assert response.status_code == 400 and "not understood" in response.text
    assert outbox(client.application) == []


@pytest.mark.parametrize("path", ["/sign-in?next=/%00", "/callback?token=%00", "/reset/new?token=%00",
                                  "/mailbox?to=demo%00", "/sign-in?%00=1"])
def test_control_characters_in_a_query_are_refused(client, path):
    assert client.get(path).status_code == 400


# What a server that reads chunked bodies itself (gunicorn) gives the
# application: a body of no declared length, which ends where the client's ends.
CHUNKED = {"wsgi.input_terminated": True, "CONTENT_LENGTH": ""}


@pytest.mark.parametrize("path", ["/sign-in", "/reset", "/reset/new"])
def test_chunked_body_over_the_limit_is_refused_with_413(client, path):
    csrf = csrf_of(client.get("/sign-in").text)
    body = f"csrf_token={csrf}&username=demo&password=x&x=".encode() + b"y" * 20_000
    response = client.post(path, input_stream=io.BytesIO(body), content_type="application/x-www-form-urlencoded",
                           headers={"Transfer-Encoding": "chunked"}, environ_overrides=CHUNKED)
    response.close()
    assert response.status_code == 413 and "too large" in response.text
    assert outbox(client.application) == []


def test_chunked_body_under_the_limit_is_read_whole(client):
    csrf = csrf_of(client.get("/reset").text)
    body = f"csrf_token={csrf}&username=demo&pad=".encode() + b"y" * 15_000
    response = client.post("/reset", input_stream=io.BytesIO(body), content_type="application/x-www-form-urlencoded",
                           headers={"Transfer-Encoding": "chunked"}, environ_overrides=CHUNKED)
    response.close()
    assert response.status_code == 200 and [m["to_name"] for m in outbox(client.application)] == ["demo"]


JWT = "eyJhbGciOiJIUzUxMiJ9.eyJpZCI6ImRlbW8ifQ.c2lnbmF0dXJl"


@pytest.mark.parametrize("line", [
    "GET /reset/new?%74oken=abc.def HTTP/1.1",
    "GET /reset/new?x=1&tok%65n=abc.def HTTP/1.1",
    "GET /reset/new?%54OKEN=abc.def HTTP/1.1",
    "GET /callback?state=%2F&t%6Fken=abc.def",
    f"GET /callback?next=%65{JWT[1:]} HTTP/1.1",
])
def test_log_mask_reads_a_query_percent_decoded(line):
    masked = mask_tokens(line)
    assert "abc.def" not in masked and JWT[1:] not in masked
    assert masked.startswith("GET /")


# Files.

@pytest.mark.parametrize("database_url", ["sqlite"], indirect=True)
def test_database_files_and_instance_folder_are_for_the_owner_only(make_app, tmp_path):
    instance = tmp_path / "instance"
    instance.mkdir(mode=0o755)
    # An older database, made readable by all.
    (instance / "users.sqlite3").touch(mode=0o644)
    os.chmod(instance / "users.sqlite3", 0o644)
    old_umask = os.umask(0o022)
    try:
        client = make_app().test_client()
        sign_in(client, password="a wrong one")
    finally:
        os.umask(old_umask)
    assert stat.S_IMODE(instance.stat().st_mode) == 0o700
    files = sorted(path.name for path in instance.iterdir() if path.name.startswith("users.sqlite3"))
    assert files == ["users.sqlite3", "users.sqlite3-shm", "users.sqlite3-wal"]
    for name in files:
        assert stat.S_IMODE((instance / name).stat().st_mode) == 0o600, name
